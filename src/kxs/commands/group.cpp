// group_add, group_delete, group_edit, group_query, group_list.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kxlib/platform/platform.h"
#include "kxproto/group.h"
#include "kxs/commands/access.h"
#include "kxs/commands/admin_rules.h"
#include "kxs/commands/commands.h"

namespace kxs::commands {

using kxlib::Result;
using kxlib::Status;
using kxproto::MsgKind;

namespace {

using kxproto::GroupQueryItem;
using kxproto::GroupRequest;

constexpr const char* group_columns =
    "SELECT id, name, email, description, created_by, created_host, time FROM groups_";

struct GroupRow {
    std::int64_t id = 0;
    GroupQueryItem item;  // without `group`
};

GroupRow group_from_row(const Row& r) {
    return {r.integer(0), GroupQueryItem{r.text(1), r.text(2), r.text(3), "", r.text(4), r.text(5), r.integer(6)}};
}

Result<std::optional<GroupRow>> find_group(Tx& tx, const std::string& name) {
    auto row = KX_TRY(tx.query_one(std::string(group_columns) + " WHERE name = ?", {name}));
    if (!row) return std::optional<GroupRow>();
    return std::optional<GroupRow>(group_from_row(*row));
}

Result<GroupRow> existing_group(Tx& tx, const std::string& name) {
    auto found = KX_TRY(find_group(tx, name));
    if (!found) return kxlib::fail("group " + name + " does not exist.");
    return std::move(*found);
}

Result<GroupQueryItem> query_item(Tx& tx, const GroupRow& group) {
    std::vector<std::string> parents;
    for (const Row& r : KX_TRY(tx.query("SELECT g.name FROM group_parents p JOIN groups_ g ON g.id = p.parent_id "
                                        "WHERE p.group_id = ? ORDER BY g.name",
                                        {group.id})))
        parents.push_back(r.text(0));
    GroupQueryItem item = group.item;
    item.group = join_names(parents);
    return item;
}

// The group itself and every group that belongs to it, directly or through others.
Result<std::set<std::int64_t>> group_and_members(Tx& tx, std::int64_t group_id) {
    std::set<std::int64_t> seen{group_id};
    std::vector<std::int64_t> frontier{group_id};
    while (!frontier.empty()) {
        std::int64_t g = frontier.back();
        frontier.pop_back();
        for (const Row& r : KX_TRY(tx.query("SELECT group_id FROM group_parents WHERE parent_id = ?", {g})))
            if (seen.insert(r.integer(0)).second) frontier.push_back(r.integer(0));
    }
    return seen;
}

// Replaces the groups a group belongs to; refuses a cycle.
Status set_parents(Tx& tx, std::int64_t group_id, const std::string& group_name, const std::string& text) {
    std::vector<std::string> names = split_group_names(text);
    std::vector<std::int64_t> ids = KX_TRY(group_ids(tx, names));
    std::set<std::int64_t> below = KX_TRY(group_and_members(tx, group_id));
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (ids[i] == group_id) return kxlib::fail("group " + group_name + " cannot belong to itself.");
        if (below.contains(ids[i]))
            return kxlib::fail("group " + group_name + " cannot belong to group " + names[i] + ": " + names[i] +
                               " already belongs to " + group_name + ".");
    }
    KX_CHECK(tx.exec("DELETE FROM group_parents WHERE group_id = ?", {group_id}));
    for (std::int64_t parent : ids)
        KX_CHECK(tx.exec("INSERT INTO group_parents (group_id, parent_id) VALUES (?, ?)", {group_id, parent}));
    return {};
}

}  // namespace

Status group_add(Context& ctx, GroupRequest req) {
    KX_CHECK(check_group_name(req.grp_name));
    auto tx = KX_TRY(ctx.meta.write());
    if (KX_TRY(find_group(*tx, req.grp_name))) return kxlib::fail("group " + req.grp_name + " already exists.");
    std::int64_t id = KX_TRY(tx->insert(
        "INSERT INTO groups_ (name, email, description, created_by, created_host, time) VALUES (?, ?, ?, ?, ?, ?) "
        "RETURNING id",
        {req.grp_name, req.email.value_or(""), req.desc.value_or(""), ctx.caller.name, ctx.caller.host,
         kxlib::platform::now_ms()}));
    if (req.groups) KX_CHECK(set_parents(*tx, id, req.grp_name, *req.groups));
    KX_CHECK(tx->commit());
    return ctx.reply(MsgKind::Ok, "group " + req.grp_name + " added.");
}

Status group_delete(Context& ctx, GroupRequest req) {
    auto tx = KX_TRY(ctx.meta.write());
    GroupRow group = KX_TRY(existing_group(*tx, req.grp_name));
    // Memberships, the links to and from other groups and the group's privileges go with it.
    KX_CHECK(tx->exec("DELETE FROM groups_ WHERE id = ?", {group.id}));
    KX_CHECK(keep_own_admin(*tx, ctx.caller));
    KX_CHECK(tx->commit());
    return ctx.reply(MsgKind::Ok, "group " + group.item.name + " deleted.");
}

Status group_edit(Context& ctx, GroupRequest req) {
    auto tx = KX_TRY(ctx.meta.write());
    GroupRow group = KX_TRY(existing_group(*tx, req.grp_name));
    if (!req.email && !req.desc && !req.groups)
        return ctx.reply(MsgKind::Warning, "group " + group.item.name + ": nothing to change.");
    if (req.email) KX_CHECK(tx->exec("UPDATE groups_ SET email = ? WHERE id = ?", {*req.email, group.id}));
    if (req.desc) KX_CHECK(tx->exec("UPDATE groups_ SET description = ? WHERE id = ?", {*req.desc, group.id}));
    if (req.groups) KX_CHECK(set_parents(*tx, group.id, group.item.name, *req.groups));
    KX_CHECK(keep_own_admin(*tx, ctx.caller));
    KX_CHECK(tx->commit());
    return ctx.reply(MsgKind::Ok, "group " + group.item.name + " updated.");
}

Status group_query(Context& ctx, GroupRequest req) {
    auto tx = KX_TRY(ctx.meta.read());
    GroupRow group = KX_TRY(existing_group(*tx, req.grp_name));
    GroupQueryItem item = KX_TRY(query_item(*tx, group));
    return ctx.reply(MsgKind::Ok, kxlib::json::to_json(item));
}

Status group_list(Context& ctx, GroupRequest) {
    auto tx = KX_TRY(ctx.meta.read());
    std::vector<GroupQueryItem> items;
    for (const Row& r : KX_TRY(tx->query(std::string(group_columns) + " ORDER BY name")))
        items.push_back(KX_TRY(query_item(*tx, group_from_row(r))));
    return ctx.reply(MsgKind::Ok, kxlib::json::to_json(items));
}

}  // namespace kxs::commands
