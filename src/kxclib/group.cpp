/*
 * Group administration commands, each one request and one reply on a fresh connection through
 * group_exchange. Add and delete pass an Ok reply's detail through. Edit also accepts a Warning,
 * which it logs and turns into an empty result. Query and list decode the Ok detail as JSON.
 */
#include "kxclib/group.h"

#include "kxlib/log.h"

namespace kxclib {

using kxlib::Result;
using kxproto::Code;
using kxproto::GroupQueryItem;
using kxproto::KxMsg;

namespace {

Result<KxMsg> group_exchange(const Identity& id, Code code, const std::string& grp_name,
                             const GroupFields& fields) {
    // Delete, query and list pass default fields, so all three optionals are absent for them.
    // Email and groups go through normalize_optional, while desc is sent as given.
    kxproto::GroupRequest request{.header = KX_TRY(make_header(id)),
                         .grp_name = kxlib::normalize_path(grp_name),
                         .email = kxlib::normalize_optional(fields.email),
                         .desc = fields.desc,
                         .groups = kxlib::normalize_optional(fields.groups)};
    return single_reply(id.port, code, request);
}

}  // namespace

Result<std::string> group_add(const Identity& id, const std::string& grp_name, const GroupFields& fields) {
    return expect(KX_TRY(group_exchange(id, Code::GroupAdd, grp_name, fields)));
}

Result<std::string> group_delete(const Identity& id, const std::string& grp_name) {
    return expect(KX_TRY(group_exchange(id, Code::GroupDelete, grp_name, {})));
}

Result<std::string> group_edit(const Identity& id, const std::string& grp_name, const GroupFields& fields) {
    KxMsg reply = KX_TRY(group_exchange(id, Code::GroupEdit, grp_name, fields));
    if (reply.mf == kxproto::MsgKind::Warning) {
        kxlib::log::warn("kxclib::group", reply.detail);
        return std::string();
    }
    return expect(reply);
}

Result<GroupQueryItem> group_query(const Identity& id, const std::string& grp_name) {
    KxMsg reply = KX_TRY(group_exchange(id, Code::GroupQuery, grp_name, {}));
    std::string detail = KX_TRY(expect(reply));
    return kxproto::decode_json<GroupQueryItem>(detail);
}

Result<std::vector<GroupQueryItem>> group_list(const Identity& id) {
    // List sends an empty group name.
    KxMsg reply = KX_TRY(group_exchange(id, Code::GroupList, "", {}));
    std::string detail = KX_TRY(expect(reply));
    return kxproto::decode_json<std::vector<GroupQueryItem>>(detail);
}

}  // namespace kxclib
