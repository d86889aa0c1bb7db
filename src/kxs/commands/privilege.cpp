// privilege_add, privilege_delete_by_id, privilege_edit, privilege_query_by_id, privilege_list.
// Every privilege command needs Admin on "//".
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "kxlib/platform/platform.h"
#include "kxproto/privilege.h"
#include "kxs/commands/access.h"
#include "kxs/commands/admin_rules.h"
#include "kxs/commands/commands.h"

namespace kxs::commands {

using kxlib::Result;
using kxlib::Status;
using kxproto::MsgKind;

namespace {

using kxproto::PrivilegeQueryItem;
using kxproto::PrivilegeRequest;

constexpr const char* privilege_columns =
    "SELECT p.id, g.name, p.level, p.path, p.comment, p.created_by, p.created_host, p.time "
    "FROM privileges p JOIN groups_ g ON g.id = p.group_id";

PrivilegeQueryItem item_from_row(const Row& r) {
    auto level = static_cast<Level>(std::clamp<std::int64_t>(r.integer(2), 0, 5));
    return {r.integer(0), r.text(1), std::string(level_name(level)), r.text(3), r.text(4), r.text(5), r.text(6),
            r.integer(7)};
}

Result<PrivilegeQueryItem> existing_privilege(Tx& tx, std::int64_t id) {
    auto row = KX_TRY(tx.query_one(std::string(privilege_columns) + " WHERE p.id = ?", {id}));
    if (!row) return kxlib::fail("privilege " + std::to_string(id) + " does not exist.");
    return item_from_row(*row);
}

// A privilege as a request states it, checked.
struct CheckedGrant {
    std::int64_t group_id = 0;
    Level level = Level::NoAccess;
};

Result<CheckedGrant> checked_grant(Tx& tx, const PrivilegeRequest& req) {
    auto level = parse_level(req.permission);
    if (!level)
        return kxlib::fail("unknown permission " + req.permission +
                           "; use one of NoAccess, Access, Read, Edit, Write, Admin.");
    if (!req.path.starts_with("//"))
        return kxlib::fail("privilege path " + req.path + " is not an archive path (one that begins with //).");
    std::vector<std::int64_t> ids = KX_TRY(group_ids(tx, {req.group_name}));
    return CheckedGrant{ids.front(), *level};
}

// One privilege per group and path: a second one would only shadow the first.
Status refuse_duplicate(Tx& tx, const PrivilegeRequest& req, std::int64_t group_id, std::int64_t except_id) {
    auto row = KX_TRY(tx.query_one("SELECT id FROM privileges WHERE group_id = ? AND path = ? AND id <> ?",
                                   {group_id, req.path, except_id}));
    if (row)
        return kxlib::fail("group " + req.group_name + " already has privilege " + std::to_string(row->integer(0)) +
                           " on " + req.path + "; edit that one.");
    return {};
}

}  // namespace

Status privilege_add(Context& ctx, PrivilegeRequest req) {
    auto tx = KX_TRY(ctx.meta.write());
    CheckedGrant grant = KX_TRY(checked_grant(*tx, req));
    KX_CHECK(refuse_duplicate(*tx, req, grant.group_id, -1));
    std::int64_t id = KX_TRY(tx->insert(
        "INSERT INTO privileges (group_id, path, level, comment, created_by, created_host, time) "
        "VALUES (?, ?, ?, ?, ?, ?, ?) RETURNING id",
        {grant.group_id, req.path, static_cast<std::int64_t>(grant.level), req.comment, ctx.caller.name,
         ctx.caller.host, kxlib::platform::now_ms()}));
    KX_CHECK(tx->commit());
    return ctx.reply(MsgKind::Ok, "privilege " + std::to_string(id) + " added.");
}

Status privilege_delete_by_id(Context& ctx, PrivilegeRequest req) {
    auto tx = KX_TRY(ctx.meta.write());
    KX_CHECK(existing_privilege(*tx, req.id));
    KX_CHECK(tx->exec("DELETE FROM privileges WHERE id = ?", {req.id}));
    KX_CHECK(keep_own_admin(*tx, ctx.caller));
    KX_CHECK(tx->commit());
    return ctx.reply(MsgKind::Ok, "privilege " + std::to_string(req.id) + " deleted.");
}

Status privilege_edit(Context& ctx, PrivilegeRequest req) {
    auto tx = KX_TRY(ctx.meta.write());
    KX_CHECK(existing_privilege(*tx, req.id));
    CheckedGrant grant = KX_TRY(checked_grant(*tx, req));
    KX_CHECK(refuse_duplicate(*tx, req, grant.group_id, req.id));
    KX_CHECK(tx->exec("UPDATE privileges SET group_id = ?, path = ?, level = ?, comment = ? WHERE id = ?",
                      {grant.group_id, req.path, static_cast<std::int64_t>(grant.level), req.comment, req.id}));
    KX_CHECK(keep_own_admin(*tx, ctx.caller));
    KX_CHECK(tx->commit());
    return ctx.reply(MsgKind::Ok, "privilege " + std::to_string(req.id) + " updated.");
}

Status privilege_query_by_id(Context& ctx, PrivilegeRequest req) {
    auto tx = KX_TRY(ctx.meta.read());
    PrivilegeQueryItem item = KX_TRY(existing_privilege(*tx, req.id));
    return ctx.reply(MsgKind::Ok, kxlib::json::to_json(item));
}

Status privilege_list(Context& ctx, PrivilegeRequest) {
    auto tx = KX_TRY(ctx.meta.read());
    std::vector<PrivilegeQueryItem> items;
    for (const Row& r : KX_TRY(tx->query(std::string(privilege_columns) + " ORDER BY p.id")))
        items.push_back(item_from_row(r));
    return ctx.reply(MsgKind::Ok, kxlib::json::to_json(items));
}

}  // namespace kxs::commands
