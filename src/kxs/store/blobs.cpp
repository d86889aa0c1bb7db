/*
 * Keeps the `blobs` rows inside the caller's transaction: it records contents with their sizes,
 * answers which digests have a row, and deletes rows. A digest counts as in use when a revision or
 * a shelved file names it. forget_blob_if_unreferenced makes that check and the delete within the
 * same transaction. referenced_digests and recorded_digests each return a whole set, so a caller
 * can compare the two. stored_blobs lists every row with its stored size, in digest order.
 */
#include "kxs/store/blobs.h"

#include <algorithm>

#include "kxs/store/row_record.h"

namespace kxs::store {

using kxlib::Result;
using kxlib::Status;

Result<bool> blob_recorded(Tx& tx, const std::string& digest) {
    // query_one yields an optional row, and a present row means the digest has one; KX_TRY returns
    // a query error to the caller instead.
    return KX_TRY(tx.query_one("SELECT 1 FROM blobs WHERE digest = ?", {digest})).has_value();
}

Status record_blob(Tx& tx, const BlobRow& blob) { return record_blobs(tx, {blob}); }

Status record_blobs(Tx& tx, const std::vector<BlobRow>& blobs) {
    // In one order for every writer: two that insert the same rows wait for
    // each other row by row, never in a circle.
    std::vector<BlobRow> sorted = blobs;
    // The conflict clause leaves a row that is already there unchanged, so a second record of a
    // digest keeps the first size and time.
    std::sort(sorted.begin(), sorted.end(), [](const BlobRow& a, const BlobRow& b) { return a.digest < b.digest; });
    return insert_records(tx, "INSERT INTO blobs (digest, size, stored_size, time) VALUES", sorted,
                          "ON CONFLICT (digest) DO NOTHING");
}

Result<std::set<std::string>> recorded_among(Tx& tx, const std::vector<std::string>& digests) {
    std::set<std::string> recorded;
    // Works in windows of batch_rows digests, which bounds the placeholders in each statement.
    // With 1200 digests and a batch of 500, the windows are [0,500), [500,1000) and [1000,1200).
    // With no digests the loop never runs and the set is empty.
    for (std::size_t start = 0; start < digests.size(); start += batch_rows) {
        std::size_t end = std::min(digests.size(), start + batch_rows);
        SqlParams params(digests.begin() + static_cast<std::ptrdiff_t>(start),
                         digests.begin() + static_cast<std::ptrdiff_t>(end));
        for (const Row& r : KX_TRY(tx.query("SELECT digest FROM blobs WHERE digest IN (" +
                                                placeholders(end - start) + ")",
                                            params)))
            recorded.insert(r.text(0));
    }
    return recorded;
}

Status forget_blob(Tx& tx, const std::string& digest) {
    return tx.exec("DELETE FROM blobs WHERE digest = ?", {digest});
}

Result<bool> blob_referenced(Tx& tx, const std::string& digest) {
    // Looks only at revisions and shelved; it does not ask whether the digest has a `blobs` row at
    // all.
    auto row = KX_TRY(tx.query_one("SELECT 1 WHERE EXISTS (SELECT 1 FROM revisions WHERE digest = ?) "
                                   "OR EXISTS (SELECT 1 FROM shelved WHERE digest = ?)",
                                   {digest, digest}));
    return row.has_value();
}

Result<bool> forget_blob_if_unreferenced(Tx& tx, const std::string& digest) {
    // A row comes back only when the `blobs` row exists and is referred to, so a digest with no
    // row goes on to the delete, which removes nothing and still returns true.
    auto used = KX_TRY(tx.query_one("SELECT 1 FROM blobs WHERE digest = ? AND (EXISTS (SELECT 1 FROM revisions "
                                    "WHERE digest = ?) OR EXISTS (SELECT 1 FROM shelved WHERE digest = ?))",
                                    {digest, digest, digest}));
    if (used) return false;
    KX_CHECK(forget_blob(tx, digest));
    return true;
}

Result<std::set<std::string>> referenced_digests(Tx& tx) {
    std::set<std::string> digests;
    // UNION drops duplicates, so a digest named by many revisions appears once; rows with a null
    // digest are left out.
    for (const Row& r : KX_TRY(tx.query("SELECT digest FROM revisions WHERE digest IS NOT NULL "
                                        "UNION SELECT digest FROM shelved WHERE digest IS NOT NULL")))
        digests.insert(r.text(0));
    return digests;
}

Result<std::set<std::string>> recorded_digests(Tx& tx) {
    std::set<std::string> digests;
    for (const Row& r : KX_TRY(tx.query("SELECT digest FROM blobs"))) digests.insert(r.text(0));
    return digests;
}

Result<std::vector<StoredBlob>> stored_blobs(Tx& tx) {
    // The two columns fill StoredBlob's fields in its record order, digest then stored_size.
    return select_all<StoredBlob>(tx, "SELECT digest, stored_size FROM blobs ORDER BY digest");
}

}  // namespace kxs::store
