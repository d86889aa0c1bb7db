/*
 * Reads and writes the privileges table inside the caller's transaction. Each reader selects the
 * shared column list, joined to groups_ for the group's name, and builds every row into a
 * PrivilegeRecord through privilege_from_row. Writers store the level as its number. Levels read
 * back are clamped, so no row yields a Level outside the enumeration.
 */
#include "kxs/store/privileges.h"

#include <algorithm>

namespace kxs::store {

using kxlib::Result;
using kxlib::Status;
namespace {

// privilege_from_row reads these columns by position, so adding or moving a column means changing
// both. The inner join leaves out any privilege whose group row is missing.
constexpr std::string_view privilege_columns =
    "SELECT p.id, p.group_id, g.name, p.path, p.level, p.comment, p.created_by, p.created_host, p.time "
    "FROM privileges p JOIN groups_ g ON g.id = p.group_id";

// A number outside the known levels reads as the nearest one.
Level level_from(std::int64_t stored) {
    // For example, a stored 9 reads as Admin (5), and -1 reads as NoAccess (0).
    return static_cast<Level>(std::clamp<std::int64_t>(stored, 0, static_cast<std::int64_t>(Level::Admin)));
}

std::int64_t stored(Level level) { return static_cast<std::int64_t>(level); }

PrivilegeRecord privilege_from_row(const Row& r) {
    return {r.integer(0), r.integer(1), r.text(2),    r.text(3),   level_from(r.integer(4)),
            r.text(5),    r.text(6),    r.text(7),    r.integer(8)};
}

}  // namespace

Result<std::optional<PrivilegeRecord>> find_privilege(Tx& tx, std::int64_t id) {
    auto row = KX_TRY(tx.query_one(std::string(privilege_columns) + " WHERE p.id = ?", {id}));
    if (!row) return std::optional<PrivilegeRecord>();
    return std::optional<PrivilegeRecord>(privilege_from_row(*row));
}

Result<std::vector<PrivilegeRecord>> list_privileges(Tx& tx) {
    std::vector<PrivilegeRecord> out;
    for (const Row& r : KX_TRY(tx.query(std::string(privilege_columns) + " ORDER BY p.id")))
        out.push_back(privilege_from_row(r));
    return out;
}

Result<std::int64_t> add_privilege(Tx& tx, const PrivilegeRecord& p) {
    return tx.insert(
        "INSERT INTO privileges (group_id, path, level, comment, created_by, created_host, time) "
        "VALUES (?, ?, ?, ?, ?, ?, ?) RETURNING id",
        {p.group_id, p.path, stored(p.level), p.comment, p.created_by, p.created_host, p.time});
}

Status update_privilege(Tx& tx, const PrivilegeRecord& p) {
    // created_by, created_host and time keep the values they were first stored with.
    return tx.exec("UPDATE privileges SET group_id = ?, path = ?, level = ?, comment = ? WHERE id = ?",
                   {p.group_id, p.path, stored(p.level), p.comment, p.id});
}

Status delete_privilege(Tx& tx, std::int64_t id) { return tx.exec("DELETE FROM privileges WHERE id = ?", {id}); }

Result<std::optional<std::int64_t>> privilege_on_path(Tx& tx, std::int64_t group_id, const std::string& path,
                                                      std::int64_t except_id) {
    // except_id lets an edit look for another privilege of the same group on the same path without
    // finding the one being edited. query_one keeps the first row found.
    auto row = KX_TRY(tx.query_one("SELECT id FROM privileges WHERE group_id = ? AND path = ? AND id <> ?",
                                   {group_id, path, except_id}));
    if (!row) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(row->integer(0));
}

Result<std::vector<Grant>> group_grants(Tx& tx, std::int64_t group_id) {
    std::vector<Grant> grants;
    // The rows come in no set order, and there is no join, since only path and level are needed.
    for (const Row& r : KX_TRY(tx.query("SELECT path, level FROM privileges WHERE group_id = ?", {group_id})))
        grants.push_back({r.text(0), level_from(r.integer(1))});
    return grants;
}

}  // namespace kxs::store
