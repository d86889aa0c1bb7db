/*
 * Every privilege command is one request and one reply through privilege_exchange. That function
 * fills a PrivilegeRequest from the identity and the fields and returns the reply's detail through
 * expect. The queries decode that detail as JSON, while add, edit and delete return it as text.
 */
#include "kxclib/privilege.h"

namespace kxclib {

using kxlib::Result;
using kxproto::Code;
using kxproto::PrivilegeQueryItem;

namespace {

Result<std::string> privilege_exchange(const Identity& id, Code code, std::int64_t privilege_id,
                                       const PrivilegeFields& fields) {
    // group_name, permission and path go through normalize_path, while comment is sent unchanged.
    kxproto::PrivilegeRequest request{.header = KX_TRY(make_header(id)),
                             .id = privilege_id,
                             .group_name = kxlib::normalize_path(fields.group_name),
                             .permission = kxlib::normalize_path(fields.permission),
                             .path = kxlib::normalize_path(fields.path),
                             .comment = fields.comment};
    return expect(KX_TRY(single_reply(id.port, code, request)));
}

}  // namespace

Result<std::string> privilege_add(const Identity& id, const PrivilegeFields& fields) {
    // Add and list send -1 as the id; edit, delete and the by-id query send the caller's number.
    return privilege_exchange(id, Code::PrivilegeAdd, -1, fields);
}

Result<std::string> privilege_edit(const Identity& id, std::int64_t privilege_id, const PrivilegeFields& fields) {
    return privilege_exchange(id, Code::PrivilegeEdit, privilege_id, fields);
}

Result<std::string> privilege_delete_by_id(const Identity& id, std::int64_t privilege_id) {
    // Delete and the queries pass default fields, so empty strings are normalised and sent.
    return privilege_exchange(id, Code::PrivilegeDeleteById, privilege_id, {});
}

Result<PrivilegeQueryItem> privilege_query_by_id(const Identity& id, std::int64_t privilege_id) {
    std::string detail = KX_TRY(privilege_exchange(id, Code::PrivilegeQueryById, privilege_id, {}));
    return kxproto::decode_json<PrivilegeQueryItem>(detail);
}

Result<std::vector<PrivilegeQueryItem>> privilege_list(const Identity& id) {
    std::string detail = KX_TRY(privilege_exchange(id, Code::PrivilegeList, -1, {}));
    return kxproto::decode_json<std::vector<PrivilegeQueryItem>>(detail);
}

}  // namespace kxclib
