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
#include "kxs/store/groups.h"

namespace kxs::commands {

using kxlib::Result;
using kxlib::Status;
using kxproto::MsgKind;

namespace {

using kxproto::GroupQueryItem;
using kxproto::GroupRequest;

Result<store::GroupRecord> existing_group(store::Tx& tx, const std::string& name) {
    auto found = KX_TRY(store::find_group(tx, name));
    // The missing name is put into the text and the error is tagged NotFound.
    if (!found) return kxlib::fail("group " + name + " does not exist.", kxlib::ErrorKind::NotFound);
    return std::move(*found);
}

Result<GroupQueryItem> query_item(store::Tx& tx, const store::GroupRecord& group) {
    std::vector<std::string> parents = KX_TRY(store::parent_group_names(tx, group.id));
    // All parent names are joined by join_names into one field of the item.
    return GroupQueryItem{group.name,
                          group.email,
                          group.description,
                          join_names(parents),
                          group.created_by,
                          group.created_host,
                          group.time};
}

// The group itself and every group that belongs to it, directly or through others.
Result<std::set<std::int64_t>> group_and_members(store::Tx& tx, std::int64_t group_id) {
    // Seeding seen with the group itself means a group is expanded at most once, even if it is
    // reached along several paths. Example: B belongs to A and C belongs to B, so starting from A
    // gives {A, B, C}.
    std::set<std::int64_t> seen{group_id};
    std::vector<std::int64_t> frontier{group_id};
    while (!frontier.empty()) {
        std::int64_t g = frontier.back();
        frontier.pop_back();
        for (std::int64_t member : KX_TRY(store::member_group_ids(tx, g)))
            if (seen.insert(member).second) frontier.push_back(member);
    }
    return seen;
}

// Replaces the groups a group belongs to; refuses a cycle.
Status set_parents(store::Tx& tx, std::int64_t group_id, const std::string& group_name, const std::string& text) {
    std::vector<std::string> names = split_group_names(text);
    std::vector<std::int64_t> ids = KX_TRY(group_ids(tx, names));
    // Every group that already sits below this one, and the group itself, would close a cycle if
    // made its parent. Example: B belongs to A and C belongs to B; setting A's parents to "C"
    // finds C in A's set and is refused.
    std::set<std::int64_t> below = KX_TRY(group_and_members(tx, group_id));
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // This is tested before the set lookup, which would also match the group's own id, so that
        // case gets a clearer message.
        if (ids[i] == group_id) return kxlib::fail("group " + group_name + " cannot belong to itself.");
        if (below.contains(ids[i]))
            return kxlib::fail("group " + group_name + " cannot belong to group " + names[i] + ": " + names[i] +
                               " already belongs to " + group_name + ".");
    }
    return store::set_parent_groups(tx, group_id, ids);
}

}  // namespace

Status group_add(Context& ctx, GroupRequest req) {
    // The name is checked before any transaction is opened.
    KX_CHECK(check_group_name(req.grp_name));
    auto tx = KX_TRY(ctx.meta.write());
    // The existence test and the insert run in the same write transaction.
    if (KX_TRY(store::find_group(*tx, req.grp_name)))
        return kxlib::fail("group " + req.grp_name + " already exists.", kxlib::ErrorKind::Conflict);
    store::GroupRecord group;
    group.name = req.grp_name;
    // Email and description left out of the request are stored as empty strings.
    group.email = req.email.value_or("");
    group.description = req.desc.value_or("");
    group.created_by = ctx.caller.name;
    group.created_host = ctx.caller.host;
    group.time = kxlib::platform::now_ms();
    std::int64_t id = KX_TRY(store::add_group(*tx, group));
    // Parents are set only after the insert, because set_parents needs the new id. A refusal here
    // returns before the commit.
    if (req.groups) KX_CHECK(set_parents(*tx, id, req.grp_name, *req.groups));
    KX_CHECK(tx->commit());
    return ctx.reply(MsgKind::Ok, "group " + req.grp_name + " added.");
}

Status group_delete(Context& ctx, GroupRequest req) {
    auto tx = KX_TRY(ctx.meta.write());
    store::GroupRecord group = KX_TRY(existing_group(*tx, req.grp_name));
    // Memberships, the links to and from other groups and the group's privileges go with it.
    KX_CHECK(store::delete_group(*tx, group.id));
    // This runs after the delete and inside the same transaction, so it sees the state the commit
    // would produce. If it fails, the commit is never reached.
    KX_CHECK(keep_own_admin(*tx, ctx.caller));
    KX_CHECK(tx->commit());
    return ctx.reply(MsgKind::Ok, "group " + group.name + " deleted.");
}

Status group_edit(Context& ctx, GroupRequest req) {
    auto tx = KX_TRY(ctx.meta.write());
    store::GroupRecord group = KX_TRY(existing_group(*tx, req.grp_name));
    // An edit with no fields is answered as a warning rather than an error, and nothing is
    // committed.
    if (!req.email && !req.desc && !req.groups)
        return ctx.reply(MsgKind::Warning, "group " + group.name + ": nothing to change.");
    KX_CHECK(store::update_group(*tx, group.id, store::GroupChanges{.email = req.email, .description = req.desc}));
    // Parents are replaced after the field update, inside the same transaction, so a refused cycle
    // also keeps the email and description changes from being committed.
    if (req.groups) KX_CHECK(set_parents(*tx, group.id, group.name, *req.groups));
    KX_CHECK(keep_own_admin(*tx, ctx.caller));
    KX_CHECK(tx->commit());
    return ctx.reply(MsgKind::Ok, "group " + group.name + " updated.");
}

Status group_query(Context& ctx, GroupRequest req) {
    auto tx = KX_TRY(ctx.meta.read());
    store::GroupRecord group = KX_TRY(existing_group(*tx, req.grp_name));
    GroupQueryItem item = KX_TRY(query_item(*tx, group));
    return ctx.reply(MsgKind::Ok, kxlib::json::to_json(item));
}

Status group_list(Context& ctx, GroupRequest) {
    auto tx = KX_TRY(ctx.meta.read());
    std::vector<GroupQueryItem> items;
    // Each group costs one more query, for its parent names.
    for (const store::GroupRecord& group : KX_TRY(store::list_groups(*tx)))
        items.push_back(KX_TRY(query_item(*tx, group)));
    return ctx.reply(MsgKind::Ok, kxlib::json::to_json(items));
}

}  // namespace kxs::commands
