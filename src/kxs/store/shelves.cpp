/*
 * Reads and writes the shelved table, which holds one copy per pending change and file, with a
 * null digest marking a deletion. The listing queries join files to get each path. shelve_file
 * first deletes any row for the same change and file and then inserts, so shelving a file again
 * replaces its copy instead of adding a second one.
 */
#include "kxs/store/shelves.h"

#include "kxs/store/row_record.h"

namespace kxs::store {

using kxlib::Result;
using kxlib::Status;

Result<std::vector<ShelvedFile>> shelved_in(Tx& tx, std::int64_t change_id) {
    return select_all<ShelvedFile>(tx,
                                   "SELECT s.file_id, f.path, s.digest FROM shelved s JOIN files f ON f.id = s.file_id "
                                   "WHERE s.change_id = ? ORDER BY f.path",
                                   {change_id});
}

Result<std::vector<std::string>> shelved_paths(Tx& tx, std::int64_t change_id) {
    std::vector<std::string> paths;
    for (ShelvedFile& f : KX_TRY(shelved_in(tx, change_id))) paths.push_back(std::move(f.path));
    return paths;
}

Result<bool> any_shelved_in(Tx& tx, std::int64_t change_id) {
    // LIMIT 1 stops at the first match, so the answer costs the same however large the shelf is.
    return KX_TRY(tx.query_one("SELECT 1 FROM shelved WHERE change_id = ? LIMIT 1", {change_id})).has_value();
}

Result<std::optional<std::optional<std::string>>> shelved_digest(Tx& tx, std::int64_t change_id,
                                                                 std::int64_t file_id) {
    auto row = KX_TRY(
        tx.query_one("SELECT digest FROM shelved WHERE change_id = ? AND file_id = ?", {change_id, file_id}));
    // Outer empty: the file is not shelved in that change. Inner empty, a row with a null digest:
    // it is shelved as a deletion.
    if (!row) return std::optional<std::optional<std::string>>();
    return std::optional<std::optional<std::string>>(row->optional_text(0));
}

Status shelve_file(Tx& tx, const NewShelved& shelved) {
    // The delete runs before the insert, in the same transaction.
    KX_CHECK(unshelve_file(tx, shelved.change_id, shelved.file_id));
    return insert_records(tx, "INSERT INTO shelved (change_id, file_id, action, digest, size, time) VALUES",
                          std::vector<NewShelved>{shelved});
}

Status unshelve_file(Tx& tx, std::int64_t change_id, std::int64_t file_id) {
    return tx.exec("DELETE FROM shelved WHERE change_id = ? AND file_id = ?", {change_id, file_id});
}

Result<std::vector<ShelvedNeed>> shelved_with_content(Tx& tx) {
    // Rows with a null digest are deletions with no content, so they are left out; this lets
    // ShelvedNeed hold a plain string digest.
    return select_all<ShelvedNeed>(
        tx, "SELECT f.path, s.change_id, s.digest FROM shelved s JOIN files f ON f.id = s.file_id "
            "WHERE s.digest IS NOT NULL");
}

}  // namespace kxs::store
