/*
 * Reads and writes the opened table, which holds one row per workspace and file with the pending
 * list, action, user, host and base revision of each open. Most reads join files for the path and
 * sort by it; openers_of sorts by change. The writes are single statements in the caller's
 * transaction, and moving and closing take the same workspace and file scoping as the lock
 * functions.
 */
#include "kxs/store/opened.h"

#include "kxs/store/row_record.h"

namespace kxs::store {

using kxlib::Result;
using kxlib::Status;
namespace {

// This is the shared column list for the OpenedFile queries. The trailing space lets each caller
// append its WHERE clause directly.
constexpr std::string_view opened_select =
    "SELECT o.file_id, f.path, o.change_id, o.action, o.user_id FROM opened o JOIN files f ON f.id = o.file_id ";

}  // namespace

Result<std::vector<OpenedFile>> opened_in_workspace(Tx& tx, std::int64_t workspace_id) {
    return select_all<OpenedFile>(tx, std::string(opened_select) + "WHERE o.workspace_id = ? ORDER BY f.path",
                                  {workspace_id});
}

Result<std::optional<OpenedFile>> opened_file(Tx& tx, std::int64_t workspace_id, std::int64_t file_id) {
    return select_one<OpenedFile>(tx, std::string(opened_select) + "WHERE o.workspace_id = ? AND o.file_id = ?",
                                  {workspace_id, file_id});
}

Result<std::vector<OpenedFile>> opened_in_pending(Tx& tx, std::int64_t workspace_id, std::int64_t change_id) {
    return select_all<OpenedFile>(
        tx, std::string(opened_select) + "WHERE o.workspace_id = ? AND o.change_id = ? ORDER BY f.path",
        {workspace_id, change_id});
}

Result<std::vector<OpenedAtHead>> opened_at_head(Tx& tx, std::int64_t workspace_id, std::int64_t change_id) {
    // Both LEFT JOINs keep every open. A file whose head_rev is 0 has no revision row, so r.action
    // is NULL, and a file the workspace has no have row for gives a NULL h.rev.
    return select_all<OpenedAtHead>(
        tx,
        "SELECT o.file_id, f.path, o.action, f.head_rev, r.action, h.rev FROM opened o "
        "JOIN files f ON f.id = o.file_id LEFT JOIN revisions r ON r.file_id = f.id AND r.rev = f.head_rev "
        "LEFT JOIN have h ON h.workspace_id = o.workspace_id AND h.file_id = o.file_id "
        "WHERE o.workspace_id = ? AND o.change_id = ? ORDER BY f.path",
        {workspace_id, change_id});
}

Result<std::vector<Holder>> openers_of(Tx& tx, std::int64_t file_id) {
    // Workspaces is LEFT JOINed, so an open whose workspace row is missing still appears, with a
    // NULL name. Users is an inner join.
    return select_all<Holder>(
        tx,
        "SELECT o.workspace_id, o.user_id, o.change_id, o.action, o.host, u.name, w.name "
        "FROM opened o JOIN users u ON u.id = o.user_id LEFT JOIN workspaces w ON w.id = o.workspace_id "
        "WHERE o.file_id = ? ORDER BY o.change_id",
        {file_id});
}

Result<std::vector<ChangeFile>> files_opened_in(Tx& tx, std::int64_t change_id) {
    return select_all<ChangeFile>(tx,
                                  "SELECT f.path, o.base_rev, o.action FROM opened o JOIN files f ON f.id = o.file_id "
                                  "WHERE o.change_id = ? ORDER BY f.path",
                                  {change_id});
}

Result<std::int64_t> count_opened_in(Tx& tx, std::int64_t change_id) {
    auto row = KX_TRY(tx.query_one("SELECT COUNT(*) FROM opened WHERE change_id = ?", {change_id}));
    // COUNT(*) always yields one row; the 0 covers only an empty result.
    return row ? row->integer(0) : 0;
}

Result<bool> any_opened_in(Tx& tx, std::int64_t change_id) {
    // LIMIT 1 stops at the first match rather than counting.
    return KX_TRY(tx.query_one("SELECT 1 FROM opened WHERE change_id = ? LIMIT 1", {change_id})).has_value();
}

Status open_file(Tx& tx, const NewOpen& open) {
    // The primary key (workspace_id, file_id) makes a second open of the same file in one
    // workspace fail.
    return insert_records(tx,
                          "INSERT INTO opened (workspace_id, file_id, change_id, action, user_id, host, base_rev) VALUES",
                          std::vector<NewOpen>{open});
}

Status move_opened(Tx& tx, std::int64_t workspace_id, const std::vector<std::int64_t>& file_ids,
                   std::int64_t change_id) {
    // Only opens in this workspace move; ids of files not open there change nothing.
    return exec_for_ids(tx, "UPDATE opened SET change_id = ? WHERE workspace_id = ? AND file_id IN {ids}",
                        {change_id, workspace_id}, file_ids);
}

Status close_opened(Tx& tx, std::int64_t workspace_id, std::int64_t file_id) {
    return tx.exec("DELETE FROM opened WHERE workspace_id = ? AND file_id = ?", {workspace_id, file_id});
}

Status close_submitted(Tx& tx, std::int64_t workspace_id, std::int64_t change_id) {
    // Unlike release_submitted_locks, this does not filter by user. Every open in the workspace of
    // a file the change has a revision for is closed.
    return tx.exec("DELETE FROM opened WHERE workspace_id = ? AND file_id IN "
                   "(SELECT file_id FROM revisions WHERE change_id = ?)",
                   {workspace_id, change_id});
}

}  // namespace kxs::store
