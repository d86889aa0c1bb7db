/*
 * Queries the server for the workspace named in the identity, using the same normalised request
 * form the workspace commands use, and decodes the reply's detail, accepted only as an Ok message,
 * into one workspace record.
 */
#include "kxclib/workspace_fetch.h"
#include "kxclib/workspace.h"

namespace kxclib {

kxlib::Result<kxlib::WorkspaceItem> fetch_workspace(const Identity& id) {
    kxlib::Connection conn = KX_TRY(kxlib::connect_server(id.port));
    std::string host = KX_TRY(kxlib::host_name());
    kxproto::WorkspaceRequest request = normalized({.header = {id.user, host, id.uid}, .name = id.workspace});
    kxproto::KxMsg reply = KX_TRY(request_reply(conn, kxproto::Code::WorkspaceQuery, request));
    std::string detail = KX_TRY(expect(reply, kxproto::MsgKind::Ok));
    return kxproto::decode_json<kxlib::WorkspaceItem>(detail);
}

}  // namespace kxclib
