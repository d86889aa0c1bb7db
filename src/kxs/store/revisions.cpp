/*
 * Queries and writes of the revisions table inside the caller's transaction. Most functions read
 * rows straight into records through select_all and select_one, so each SELECT lists its columns
 * in the record's declaration order. Lookups by many (file, revision) pairs, and inserts, go out
 * in batches of batch_rows so that no statement grows too long.
 */
#include "kxs/store/revisions.h"

#include "kxs/store/row_record.h"

namespace kxs::store {

using kxlib::Result;
using kxlib::Status;

Result<std::optional<RevisionRow>> revision_of(Tx& tx, std::int64_t file_id, std::int64_t rev) {
    // The LEFT JOIN keeps a revision whose change row is missing. Its submit_time is then NULL,
    // which reads as an empty optional.
    return select_one<RevisionRow>(
        tx,
        "SELECT r.rev, r.change_id, r.action, r.digest, r.size, r.time, c.submit_time "
        "FROM revisions r LEFT JOIN changes c ON c.id = r.change_id WHERE r.file_id = ? AND r.rev = ?",
        {file_id, rev});
}

Result<std::vector<RevisionContent>> revision_contents(Tx& tx,
                                                       const std::vector<std::pair<std::int64_t, std::int64_t>>& wanted) {
    std::vector<RevisionContent> found;
    // Each batch is one SELECT with an OR of pair tests and two parameters per pair. For example,
    // 450 pairs run as batches of 200, 200 and 50. An empty list runs no query and returns
    // nothing, and a pair that has no row is simply absent from the result.
    for (std::size_t start = 0; start < wanted.size(); start += batch_rows) {
        std::size_t end = std::min(wanted.size(), start + batch_rows);
        std::string sql = "SELECT file_id, rev, action, digest, size FROM revisions WHERE ";
        SqlParams params;
        for (std::size_t i = start; i < end; ++i) {
            sql += i == start ? "(file_id = ? AND rev = ?)" : " OR (file_id = ? AND rev = ?)";
            params.push_back(wanted[i].first);
            params.push_back(wanted[i].second);
        }
        for (RevisionContent& r : KX_TRY(select_all<RevisionContent>(tx, sql, params))) found.push_back(std::move(r));
    }
    return found;
}

Result<std::vector<ChangeFile>> revisions_in_change(Tx& tx, std::int64_t change_id) {
    // Only the column order matters to the record, so r.rev fills ChangeFile's version.
    return select_all<ChangeFile>(tx,
                                  "SELECT f.path, r.rev, r.action FROM revisions r JOIN files f ON f.id = r.file_id "
                                  "WHERE r.change_id = ? ORDER BY f.path",
                                  {change_id});
}

Result<std::vector<ChangeRevision>> change_revisions(Tx& tx, std::int64_t change_id) {
    return select_all<ChangeRevision>(
        tx, "SELECT r.file_id, f.path, r.rev FROM revisions r JOIN files f ON f.id = r.file_id WHERE r.change_id = ?",
        {change_id});
}

Status add_revisions(Tx& tx, const std::vector<NewRevision>& revisions) {
    // insert_records appends each record's members in declaration order, so NewRevision's members
    // must match this column list.
    return insert_records(tx,
                          "INSERT INTO revisions (file_id, rev, change_id, action, digest, size, time, user_id) VALUES",
                          revisions);
}

Result<std::vector<HistoryRow>> file_history(Tx& tx, std::int64_t file_id, bool descending, std::int64_t max_number,
                                             std::int64_t offset) {
    // The inner join on changes leaves out revisions that have no change row. The left join on
    // users keeps revisions whose user row is gone.
    std::string sql =
        "SELECT r.rev, r.action, r.time, u.name, c.host, c.workspace_name, r.size, r.change_id, c.description "
        "FROM revisions r JOIN changes c ON c.id = r.change_id LEFT JOIN users u ON u.id = r.user_id "
        "WHERE r.file_id = ? ORDER BY r.rev";
    // For example, max_number 10 with offset 20 gives the 21st to 30th revisions in the chosen
    // order.
    sql += descending ? " DESC LIMIT ? OFFSET ?" : " LIMIT ? OFFSET ?";
    return select_all<HistoryRow>(tx, sql, {file_id, max_number, offset});
}

Result<std::vector<std::string>> revision_digests_of_file(Tx& tx, std::int64_t file_id) {
    std::vector<std::string> digests;
    // DISTINCT makes a digest shared by several revisions appear once. Deletions carry no digest
    // and are skipped.
    for (const Row& r : KX_TRY(tx.query("SELECT DISTINCT digest FROM revisions WHERE file_id = ? AND digest IS NOT NULL",
                                        {file_id})))
        digests.push_back(r.text(0));
    return digests;
}

Status remove_revisions_of_file(Tx& tx, std::int64_t file_id) {
    return tx.exec("DELETE FROM revisions WHERE file_id = ?", {file_id});
}

Result<std::vector<RevisionNeed>> revisions_with_content(Tx& tx) {
    return select_all<RevisionNeed>(
        tx, "SELECT f.path, r.rev, r.digest FROM revisions r JOIN files f ON f.id = r.file_id WHERE r.digest IS NOT NULL");
}

}  // namespace kxs::store
