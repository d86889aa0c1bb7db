/*
 * Reads and writes the `changes` and `default_pending` tables inside the caller's transaction.
 * change_of left-joins `users` for the owner's name, so a change whose user row is gone still
 * comes back, with an empty name. add_change returns the number the insert gives the new row.
 * remove_change clears any default-list entry before it deletes the change. change_numbers builds
 * its query from the filter's set fields, and can page by number or by offset.
 */
#include "kxs/store/changes.h"

#include "kxs/store/row_record.h"

namespace kxs::store {

using kxlib::Result;
using kxlib::Status;

Result<std::optional<ChangeRow>> change_of(Tx& tx, std::int64_t id) {
    return select_one<ChangeRow>(
        tx,
        "SELECT c.id, c.status, c.description, c.user_id, u.name, c.workspace_id, c.workspace_name, c.host, c.time, "
        "c.submit_time FROM changes c LEFT JOIN users u ON u.id = c.user_id WHERE c.id = ?",
        {id});
}

Result<std::int64_t> add_change(Tx& tx, const NewChange& change) {
    SqlParams params;
    // append_params adds the fields in NewChange's record order (status, description, user_id,
    // workspace_id, workspace, host, time, submit_time). That order must match the insert's column
    // list, where `workspace` fills workspace_name.
    append_params(params, change);
    return tx.insert(
        "INSERT INTO changes (status, description, user_id, workspace_id, workspace_name, host, time, submit_time) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?) RETURNING id",
        params);
}

Status mark_submitted(Tx& tx, std::int64_t id, const std::string& description, const std::string& host,
                      std::int64_t time) {
    // Changes only the pending list's own row; its creation time stays, and ChangeRow::time()
    // reports submit_time once the status is Submitted.
    return tx.exec("UPDATE changes SET status = ?, description = ?, host = ?, submit_time = ? WHERE id = ?",
                   {enum_param(ChangeStatus::Submitted), description, host, time, id});
}

Status set_description(Tx& tx, std::int64_t id, const std::string& description) {
    return tx.exec("UPDATE changes SET description = ? WHERE id = ?", {description, id});
}

Status remove_change(Tx& tx, std::int64_t id) {
    // Runs first, so that no user's default pending list is left naming a number that no longer
    // exists.
    KX_CHECK(clear_default_pending(tx, id));
    return tx.exec("DELETE FROM changes WHERE id = ?", {id});
}

Result<std::optional<std::int64_t>> default_pending_of(Tx& tx, std::int64_t user_id, std::int64_t workspace_id) {
    auto row = KX_TRY(tx.query_one("SELECT change_id FROM default_pending WHERE user_id = ? AND workspace_id = ?",
                                   {user_id, workspace_id}));
    // No row means the user has no default pending list in that workspace yet.
    if (!row) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(row->integer(0));
}

Status set_default_pending(Tx& tx, std::int64_t user_id, std::int64_t workspace_id, std::int64_t change_id) {
    return tx.exec("INSERT INTO default_pending (user_id, workspace_id, change_id) VALUES (?, ?, ?)",
                   {user_id, workspace_id, change_id});
}

Status clear_default_pending(Tx& tx, std::int64_t change_id) {
    return tx.exec("DELETE FROM default_pending WHERE change_id = ?", {change_id});
}

Result<std::vector<std::int64_t>> change_numbers(Tx& tx, const ChangeFilter& filter) {
    // The always-true `1 = 1` lets every filter below append with " AND ". The LEFT JOIN keeps
    // changes without a user row whenever no user is asked for.
    std::string sql = "SELECT c.id FROM changes c LEFT JOIN users u ON u.id = c.user_id WHERE 1 = 1";
    SqlParams params;
    if (filter.status) {
        sql += " AND c.status = ?";
        params.push_back(enum_param(*filter.status));
    }
    if (!filter.user.empty()) {
        sql += " AND u.name = ?";
        params.push_back(filter.user);
    }
    if (!filter.workspace.empty()) {
        sql += " AND c.workspace_name = ?";
        params.push_back(filter.workspace);
    }
    if (!filter.host.empty()) {
        sql += " AND c.host = ?";
        params.push_back(filter.host);
    }
    if (filter.after) {
        // A keyset cursor that follows the walk's direction. With after = 40, a descending walk
        // returns 39, 38, and so on, and an ascending one returns 41, 42, and so on.
        sql += filter.descending ? " AND c.id < ?" : " AND c.id > ?";
        params.push_back(*filter.after);
    }
    sql += filter.descending ? " ORDER BY c.id DESC" : " ORDER BY c.id";
    if (filter.limit) {
        // OFFSET is sent only together with LIMIT, and defaults to 0. An offset without a limit is
        // ignored here, and the caller windows the rows itself.
        sql += " LIMIT ? OFFSET ?";
        params.push_back(*filter.limit);
        params.push_back(filter.offset.value_or(0));
    }
    std::vector<std::int64_t> ids;
    for (const Row& r : KX_TRY(tx.query(sql, params))) ids.push_back(r.integer(0));
    return ids;
}

}  // namespace kxs::store
