#pragma once
// The `shelved` table: copies of opened files kept under their pending list.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kxlib/records.h"
#include "kxs/store/depot_kinds.h"
#include "kxs/store/meta_store.h"

namespace kxs::store {

struct ShelvedFile {
    std::int64_t file_id = 0;
    std::string path;
    std::optional<std::string> digest;  // none for a deletion
};
KX_RECORD(ShelvedFile, file_id, path, digest)

// A pending list's shelf, in path order.
kxlib::Result<std::vector<ShelvedFile>> shelved_in(Tx& tx, std::int64_t change_id);
kxlib::Result<std::vector<std::string>> shelved_paths(Tx& tx, std::int64_t change_id);
kxlib::Result<bool> any_shelved_in(Tx& tx, std::int64_t change_id);
// The file's shelved copy in the pending list: its digest (none for a
// deletion), nothing when it has none.
kxlib::Result<std::optional<std::optional<std::string>>> shelved_digest(Tx& tx, std::int64_t change_id,
                                                                        std::int64_t file_id);

struct NewShelved {
    std::int64_t change_id = 0;
    std::int64_t file_id = 0;
    FileAction action = FileAction::Add;
    std::optional<std::string> digest;
    std::int64_t size = 0;
    std::int64_t time = 0;
};
KX_RECORD(NewShelved, change_id, file_id, action, digest, size, time)
// Shelves the file, replacing its copy in that pending list.
kxlib::Status shelve_file(Tx& tx, const NewShelved& shelved);
kxlib::Status unshelve_file(Tx& tx, std::int64_t change_id, std::int64_t file_id);

// A shelved file with content, for the check of the store.
struct ShelvedNeed {
    std::string path;
    std::int64_t change_id = 0;
    std::string digest;
};
KX_RECORD(ShelvedNeed, path, change_id, digest)
kxlib::Result<std::vector<ShelvedNeed>> shelved_with_content(Tx& tx);

}  // namespace kxs::store
