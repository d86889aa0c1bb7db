/*
 * Reads and changes rows of the locks table, where file_id is the primary key, so a file has at
 * most one lock, tied to the workspace, user and pending list it was taken in. Lookups join users
 * and workspaces for names. Releases and moves are single statements scoped by file, workspace,
 * user or change, and all of them run inside the caller's transaction.
 */
#include "kxs/store/locks.h"

#include "kxs/store/row_record.h"

namespace kxs::store {

using kxlib::Result;
using kxlib::Status;

Result<std::optional<Holder>> lock_of(Tx& tx, std::int64_t file_id) {
    // The fourth column is NULL where openers_of reads the open's action, so a lock fills the same
    // Holder column layout. Workspaces is a LEFT JOIN, so w.name may be NULL.
    return select_one<Holder>(
        tx,
        "SELECT l.workspace_id, l.user_id, l.change_id, NULL, l.host, u.name, w.name "
        "FROM locks l JOIN users u ON u.id = l.user_id LEFT JOIN workspaces w ON w.id = l.workspace_id "
        "WHERE l.file_id = ?",
        {file_id});
}

Result<std::vector<FileLock>> locks_on_files(Tx& tx, const std::vector<std::int64_t>& file_ids) {
    std::vector<FileLock> locks;
    // Ids are bound at most batch_rows per query, and the last batch holds the rest. An empty list
    // runs no query and returns no locks.
    for (std::size_t start = 0; start < file_ids.size(); start += batch_rows) {
        std::size_t end = std::min(file_ids.size(), start + batch_rows);
        SqlParams ids(file_ids.begin() + static_cast<std::ptrdiff_t>(start),
                      file_ids.begin() + static_cast<std::ptrdiff_t>(end));
        // Unlike lock_of, workspaces is an inner join here, so a lock without a matching workspace
        // row is left out.
        std::string sql =
            "SELECT l.file_id, u.name, l.host, w.name, l.user_id, l.workspace_id FROM locks l "
            "JOIN users u ON u.id = l.user_id JOIN workspaces w ON w.id = l.workspace_id WHERE l.file_id IN (" +
            placeholders(end - start) + ")";
        for (FileLock& l : KX_TRY(select_all<FileLock>(tx, sql, ids))) locks.push_back(std::move(l));
    }
    return locks;
}

Status take_lock(Tx& tx, const NewLock& lock) {
    // file_id is the table's primary key, so taking a lock on a file that is already locked fails
    // the insert.
    return insert_records(tx, "INSERT INTO locks (file_id, workspace_id, user_id, change_id, host) VALUES",
                          std::vector<NewLock>{lock});
}

// Deletes the file's lock whoever holds it.
Status release_lock(Tx& tx, std::int64_t file_id) { return tx.exec("DELETE FROM locks WHERE file_id = ?", {file_id}); }

Status release_lock_of_open(Tx& tx, std::int64_t workspace_id, std::int64_t file_id) {
    return tx.exec("DELETE FROM locks WHERE workspace_id = ? AND file_id = ?", {workspace_id, file_id});
}

Status release_submitted_locks(Tx& tx, std::int64_t workspace_id, std::int64_t user_id, std::int64_t change_id) {
    // Only this user's locks in this workspace on files with a revision in the change are removed;
    // locks on those files held elsewhere stay.
    return tx.exec("DELETE FROM locks WHERE user_id = ? AND workspace_id = ? AND file_id IN "
                   "(SELECT file_id FROM revisions WHERE change_id = ?)",
                   {user_id, workspace_id, change_id});
}

Status move_locks(Tx& tx, std::int64_t workspace_id, const std::vector<std::int64_t>& file_ids,
                  std::int64_t change_id) {
    return exec_for_ids(tx, "UPDATE locks SET change_id = ? WHERE workspace_id = ? AND file_id IN {ids}",
                        {change_id, workspace_id}, file_ids);
}

Result<bool> any_locks_in(Tx& tx, std::int64_t change_id) {
    return KX_TRY(tx.query_one("SELECT 1 FROM locks WHERE change_id = ? LIMIT 1", {change_id})).has_value();
}

}  // namespace kxs::store
