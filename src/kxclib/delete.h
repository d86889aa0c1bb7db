#pragma once
// delete: opens files for deletion and deletes the local copies that were not
// changed since they were last synced.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kxclib/edit.h"
#include "kxclib/identity.h"

namespace kxclib {

struct DeleteItem {
    std::string arc_file;
    std::optional<std::string> client_file;
    std::optional<std::int64_t> mod_time;  // as reported after the last sync, in ms
};
KX_RECORD(DeleteItem, arc_file, client_file, mod_time)

struct DeleteInfo {
    std::int64_t pending = 0;
    std::vector<DeleteItem> delete_item_list;
};
KX_RECORD(DeleteInfo, pending, delete_item_list)

// Deletes the local copy of every item whose modification time still equals
// the one reported at sync; returns how many files were deleted. Fails, before
// deleting anything, when a client path is refused by check_client_path.
Result<std::size_t> delete_local_copies(const DeleteInfo& info);

// Returns every item the server opened, including those whose local copy was kept.
Result<DeleteInfo> delete_files(const Identity& id, const std::vector<std::string>& path_list,
                                const std::string& rgx, std::int64_t pending);

}  // namespace kxclib
