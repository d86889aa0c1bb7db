// privilege_add, privilege_delete_by_id, privilege_edit, privilege_query_by_id, privilege_list.
// Every privilege command needs Admin on "//".
#include <optional>
#include <string>
#include <vector>

#include "kxlib/platform/platform.h"
#include "kxproto/privilege.h"
#include "kxs/commands/access.h"
#include "kxs/commands/admin_rules.h"
#include "kxs/commands/commands.h"
#include "kxs/store/privileges.h"

namespace kxs::commands {

using kxlib::Result;
using kxlib::Status;
using kxproto::MsgKind;

namespace {

using kxproto::PrivilegeQueryItem;
using kxproto::PrivilegeRequest;

// The level is sent as its name, not its number.
PrivilegeQueryItem query_item(const store::PrivilegeRecord& p) {
    return {p.id,      p.group_name, std::string(level_name(p.level)), p.path, p.comment, p.created_by,
            p.created_host, p.time};
}

Result<store::PrivilegeRecord> existing_privilege(store::Tx& tx, std::int64_t id) {
    auto found = KX_TRY(store::find_privilege(tx, id));
    // Marked NotFound so the error kind tells a missing id apart from other failures.
    if (!found) return kxlib::fail("privilege " + std::to_string(id) + " does not exist.", kxlib::ErrorKind::NotFound);
    return std::move(*found);
}

// The privilege a request states, checked; its id is the request's.
Result<store::PrivilegeRecord> checked_grant(store::Tx& tx, const PrivilegeRequest& req) {
    // Only the six names listed in the message are accepted.
    auto level = parse_level(req.permission);
    if (!level)
        return kxlib::fail("unknown permission " + req.permission +
                           "; use one of NoAccess, Access, Read, Edit, Write, Admin.");
    // Only archive paths beginning with "//" may carry a privilege.
    if (!req.path.starts_with("//"))
        return kxlib::fail("privilege path " + req.path + " is not an archive path (one that begins with //).");
    // One name is passed in, and front() takes its id.
    std::vector<std::int64_t> ids = KX_TRY(group_ids(tx, {req.group_name}));
    store::PrivilegeRecord grant;
    // For add, the id actually used is the one add_privilege returns.
    grant.id = req.id;
    grant.group_id = ids.front();
    grant.group_name = req.group_name;
    grant.path = req.path;
    grant.level = *level;
    grant.comment = req.comment;
    return grant;
}

// One privilege per group and path: a second one would only shadow the first.
Status refuse_duplicate(store::Tx& tx, const store::PrivilegeRecord& grant, std::int64_t except_id) {
    // except_id is -1 for add and the edited id for edit, so an edited privilege is not counted as
    // its own duplicate.
    if (auto other = KX_TRY(store::privilege_on_path(tx, grant.group_id, grant.path, except_id)))
        return kxlib::fail("group " + grant.group_name + " already has privilege " + std::to_string(*other) + " on " +
                           grant.path + "; edit that one.");
    return {};
}

}  // namespace

Status privilege_add(Context& ctx, PrivilegeRequest req) {
    auto tx = KX_TRY(ctx.meta.write());
    store::PrivilegeRecord grant = KX_TRY(checked_grant(*tx, req));
    KX_CHECK(refuse_duplicate(*tx, grant, -1));
    // Creator, host and time are filled only on add.
    grant.created_by = ctx.caller.name;
    grant.created_host = ctx.caller.host;
    grant.time = kxlib::platform::now_ms();
    std::int64_t id = KX_TRY(store::add_privilege(*tx, grant));
    KX_CHECK(tx->commit());
    return ctx.reply(MsgKind::Ok, "privilege " + std::to_string(id) + " added.");
}

Status privilege_delete_by_id(Context& ctx, PrivilegeRequest req) {
    auto tx = KX_TRY(ctx.meta.write());
    // Checked first so that a missing id fails as NotFound.
    KX_CHECK(existing_privilege(*tx, req.id));
    KX_CHECK(store::delete_privilege(*tx, req.id));
    // Checked after the change, inside the same transaction; if it fails, the transaction is never
    // committed.
    KX_CHECK(keep_own_admin(*tx, ctx.caller));
    KX_CHECK(tx->commit());
    return ctx.reply(MsgKind::Ok, "privilege " + std::to_string(req.id) + " deleted.");
}

Status privilege_edit(Context& ctx, PrivilegeRequest req) {
    auto tx = KX_TRY(ctx.meta.write());
    KX_CHECK(existing_privilege(*tx, req.id));
    store::PrivilegeRecord grant = KX_TRY(checked_grant(*tx, req));
    // Passing req.id lets the privilege keep its own group and path.
    KX_CHECK(refuse_duplicate(*tx, grant, req.id));
    KX_CHECK(store::update_privilege(*tx, grant));
    // The same check as for delete, run on the edited state before commit.
    KX_CHECK(keep_own_admin(*tx, ctx.caller));
    KX_CHECK(tx->commit());
    return ctx.reply(MsgKind::Ok, "privilege " + std::to_string(req.id) + " updated.");
}

Status privilege_query_by_id(Context& ctx, PrivilegeRequest req) {
    auto tx = KX_TRY(ctx.meta.read());
    store::PrivilegeRecord privilege = KX_TRY(existing_privilege(*tx, req.id));
    return ctx.reply(MsgKind::Ok, kxlib::json::to_json(query_item(privilege)));
}

// The request carries nothing used here; every stored privilege is listed.
Status privilege_list(Context& ctx, PrivilegeRequest) {
    auto tx = KX_TRY(ctx.meta.read());
    std::vector<PrivilegeQueryItem> items;
    for (const store::PrivilegeRecord& privilege : KX_TRY(store::list_privileges(*tx)))
        items.push_back(query_item(privilege));
    return ctx.reply(MsgKind::Ok, kxlib::json::to_json(items));
}

}  // namespace kxs::commands
