#pragma once
// The `blobs` table: a row per stored content the metadata may refer to, by
// object digest, with its size and the size of its stored zstd stream.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "kxlib/records.h"
#include "kxs/store/meta_store.h"

namespace kxs::store {

struct BlobRow {
    std::string digest;
    std::int64_t size = 0;
    std::int64_t stored_size = 0;
    std::int64_t time = 0;
};
KX_RECORD(BlobRow, digest, size, stored_size, time)

kxlib::Result<bool> blob_recorded(Tx& tx, const std::string& digest);
// Adds the row unless one is there.
kxlib::Status record_blob(Tx& tx, const BlobRow& blob);
// The same for many rows, in multi-row statements.
kxlib::Status record_blobs(Tx& tx, const std::vector<BlobRow>& blobs);
// Which of the digests have a row.
kxlib::Result<std::set<std::string>> recorded_among(Tx& tx, const std::vector<std::string>& digests);
kxlib::Status forget_blob(Tx& tx, const std::string& digest);
// Whether a revision or a shelved file refers to the digest.
kxlib::Result<bool> blob_referenced(Tx& tx, const std::string& digest);
// Deletes the row of a digest no revision and no shelved file refers to;
// returns whether it did.
kxlib::Result<bool> forget_blob_if_unreferenced(Tx& tx, const std::string& digest);

// The digests revisions and shelved files refer to, and those with a row.
kxlib::Result<std::set<std::string>> referenced_digests(Tx& tx);
kxlib::Result<std::set<std::string>> recorded_digests(Tx& tx);

struct StoredBlob {
    std::string digest;
    std::int64_t stored_size = 0;
};
KX_RECORD(StoredBlob, digest, stored_size)
// Every row, in digest order.
kxlib::Result<std::vector<StoredBlob>> stored_blobs(Tx& tx);

}  // namespace kxs::store
