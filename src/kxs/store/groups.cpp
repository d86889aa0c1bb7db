/*
 * Reads and writes groups, user memberships and group-in-group links with SQL run in the caller's
 * transaction. Group rows are read through one shared column list and turned into records by a
 * single converter. The name and id lookups over the link tables share two small helpers that bind
 * one id. The set_ functions replace a whole set by deleting every existing link of the user or
 * group and then inserting the given ones, so both steps belong in one transaction.
 */
#include "kxs/store/groups.h"

namespace kxs::store {

using kxlib::Result;
using kxlib::Status;
namespace {

constexpr std::string_view group_columns =
    "SELECT id, name, email, description, created_by, created_host, time FROM groups_";

// The positions read here follow the column order in group_columns, so a change to either must
// change the other.
GroupRecord group_from_row(const Row& r) {
    return {r.integer(0), r.text(1), r.text(2), r.text(3), r.text(4), r.text(5), r.integer(6)};
}

// Runs a query with one bound id and keeps its first column as text; ids below does the same with
// integers.
Result<std::vector<std::string>> names(Tx& tx, std::string_view sql, std::int64_t id) {
    std::vector<std::string> out;
    for (const Row& r : KX_TRY(tx.query(sql, {id}))) out.push_back(r.text(0));
    return out;
}

Result<std::vector<std::int64_t>> ids(Tx& tx, std::string_view sql, std::int64_t id) {
    std::vector<std::int64_t> out;
    for (const Row& r : KX_TRY(tx.query(sql, {id}))) out.push_back(r.integer(0));
    return out;
}

}  // namespace

Result<std::optional<GroupRecord>> find_group(Tx& tx, const std::string& name) {
    auto row = KX_TRY(tx.query_one(std::string(group_columns) + " WHERE name = ?", {name}));
    if (!row) return std::optional<GroupRecord>();
    return std::optional<GroupRecord>(group_from_row(*row));
}

Result<std::vector<GroupRecord>> list_groups(Tx& tx) {
    std::vector<GroupRecord> groups;
    for (const Row& r : KX_TRY(tx.query(std::string(group_columns) + " ORDER BY name")))
        groups.push_back(group_from_row(r));
    return groups;
}

Result<std::int64_t> add_group(Tx& tx, const GroupRecord& g) {
    return tx.insert(
        "INSERT INTO groups_ (name, email, description, created_by, created_host, time) VALUES (?, ?, ?, ?, ?, ?) "
        "RETURNING id",
        {g.name, g.email, g.description, g.created_by, g.created_host, g.time});
}

// Runs a single delete on groups_; no link rows are removed here.
Status delete_group(Tx& tx, std::int64_t id) { return tx.exec("DELETE FROM groups_ WHERE id = ?", {id}); }

// Each present field gets its own update, so when both are absent nothing is written and success
// is returned.
Status update_group(Tx& tx, std::int64_t id, const GroupChanges& c) {
    if (c.email) KX_CHECK(tx.exec("UPDATE groups_ SET email = ? WHERE id = ?", {*c.email, id}));
    if (c.description) KX_CHECK(tx.exec("UPDATE groups_ SET description = ? WHERE id = ?", {*c.description, id}));
    return {};
}

Result<std::vector<std::string>> user_group_names(Tx& tx, std::int64_t user_id) {
    return names(tx,
                 "SELECT g.name FROM user_groups ug JOIN groups_ g ON g.id = ug.group_id WHERE ug.user_id = ? "
                 "ORDER BY g.name",
                 user_id);
}

Result<std::vector<std::int64_t>> user_group_ids(Tx& tx, std::int64_t user_id) {
    // There is no ORDER BY, so the ids come in whatever order the database returns them.
    return ids(tx, "SELECT group_id FROM user_groups WHERE user_id = ?", user_id);
}

// The delete comes first so the result holds exactly the given ids; an empty list leaves the user
// in no group.
Status set_user_groups(Tx& tx, std::int64_t user_id, const std::vector<std::int64_t>& group_ids) {
    KX_CHECK(tx.exec("DELETE FROM user_groups WHERE user_id = ?", {user_id}));
    for (std::int64_t g : group_ids)
        KX_CHECK(tx.exec("INSERT INTO user_groups (user_id, group_id) VALUES (?, ?)", {user_id, g}));
    return {};
}

Result<std::vector<std::string>> parent_group_names(Tx& tx, std::int64_t group_id) {
    return names(tx,
                 "SELECT g.name FROM group_parents p JOIN groups_ g ON g.id = p.parent_id WHERE p.group_id = ? "
                 "ORDER BY g.name",
                 group_id);
}

Result<std::vector<std::int64_t>> parent_group_ids(Tx& tx, std::int64_t group_id) {
    return ids(tx, "SELECT parent_id FROM group_parents WHERE group_id = ?", group_id);
}

// Reads the same group_parents table the other way round: rows whose parent is this group yield
// their group_id.
Result<std::vector<std::int64_t>> member_group_ids(Tx& tx, std::int64_t group_id) {
    return ids(tx, "SELECT group_id FROM group_parents WHERE parent_id = ?", group_id);
}

Status set_parent_groups(Tx& tx, std::int64_t group_id, const std::vector<std::int64_t>& parent_ids) {
    KX_CHECK(tx.exec("DELETE FROM group_parents WHERE group_id = ?", {group_id}));
    for (std::int64_t parent : parent_ids)
        KX_CHECK(tx.exec("INSERT INTO group_parents (group_id, parent_id) VALUES (?, ?)", {group_id, parent}));
    return {};
}

}  // namespace kxs::store
