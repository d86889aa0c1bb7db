/*
 * Workspace commands each send one WorkspaceRequest to the server and hand back the detail text of
 * its reply. Each public call fills a WorkspaceCall with only the parts its command uses and
 * passes it to workspace_exchange. That function connects, builds the header from the identity and
 * the local host name, normalises the request and sends it. Query and list then decode the detail
 * as JSON into one record or a list of them.
 */
#include "kxclib/workspace.h"

namespace kxclib {

using kxlib::Result;
using kxproto::Code;

namespace {

// Everything a workspace command can send; a command leaves the parts it does not use empty or at
// their defaults, so delete, for example, sends only the name.
struct WorkspaceCall {
    std::string name, new_name;
    WorkspaceFields fields;
    WorkspaceListQuery list;
};

// The workspace commands connect before they read the host name.
Result<std::string> workspace_exchange(const Identity& id, Code code, const WorkspaceCall& call) {
    kxlib::Connection conn = KX_TRY(kxlib::connect_server(id.port));
    std::string host = KX_TRY(kxlib::host_name());
    // Every request passes through normalized, so the header and names go out in one form
    // whichever command sends them; the list fields are filled even for non-list commands, at
    // their defaults.
    kxproto::WorkspaceRequest request = normalized({.header = {id.user, host, id.uid},
                                                    .name = call.name,
                                                    .new_name = call.new_name,
                                                    .root = call.fields.root,
                                                    .mapping = call.fields.mapping,
                                                    .desc = call.fields.desc,
                                                    .lock = call.fields.lock,
                                                    .max_number = call.list.max_number,
                                                    .offset = call.list.offset,
                                                    .descending = call.list.descending});
    // A failure in request_reply returns before expect sees any reply.
    return expect(KX_TRY(request_reply(conn, code, request)));
}

}  // namespace

kxproto::WorkspaceRequest normalized(kxproto::WorkspaceRequest request) {
    kxproto::Header& header = request.header;
    // The header fields and both names go through normalize_path; mapping and desc are left as
    // given.
    for (std::string* text : {&header.user, &header.host, &header.uid, &request.name, &request.new_name})
        *text = kxlib::normalize_path(*text);
    request.root = kxlib::normalize_path(request.root);
    while (request.root.ends_with('/')) request.root.pop_back();
    return request;
}

Result<std::string> workspace_add(const Identity& id, const std::string& name, const WorkspaceFields& fields) {
    return workspace_exchange(id, Code::WorkspaceAdd, {name, "", fields, {}});
}

Result<std::string> workspace_edit(const Identity& id, const std::string& name, const std::string& new_name,
                                   const WorkspaceFields& fields) {
    return workspace_exchange(id, Code::WorkspaceEdit, {name, new_name, fields, {}});
}

Result<std::string> workspace_delete(const Identity& id, const std::string& name) {
    return workspace_exchange(id, Code::WorkspaceDelete, {name, "", {}, {}});
}

Result<kxlib::WorkspaceItem> workspace_query(const Identity& id, const std::string& name) {
    // The detail of a query is decoded as the JSON of one workspace record; a decoding failure
    // becomes the result.
    std::string detail = KX_TRY(workspace_exchange(id, Code::WorkspaceQuery, {name, "", {}, {}}));
    return kxproto::decode_json<kxlib::WorkspaceItem>(detail);
}

Result<std::vector<kxlib::WorkspaceItem>> workspace_list(const Identity& id, const WorkspaceListQuery& query) {
    // List sends no name; its paging settings come only from query.
    std::string detail = KX_TRY(workspace_exchange(id, Code::WorkspaceList, {"", "", {}, query}));
    return kxproto::decode_json<std::vector<kxlib::WorkspaceItem>>(detail);
}

}  // namespace kxclib
