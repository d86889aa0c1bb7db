#pragma once
// delete: opens files for deletion and deletes the local copies that were not
// changed since they were last synced.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kxclib/edit.h"
#include "kxclib/identity.h"
#include "kxproto/delete.h"

namespace kxclib {

// Deletes the local copy of every item whose modification time still equals
// the one reported at sync; returns how many files were deleted. Fails, before
// deleting anything, when a client path is refused by check_client_path.
kxlib::Result<std::size_t> delete_local_copies(const kxproto::DeleteInfo& info);

// Returns every item the server opened, including those whose local copy was kept.
kxlib::Result<kxproto::DeleteInfo> delete_files(const Identity& id, const std::vector<std::string>& path_list,
                                                const std::string& rgx, std::int64_t pending);

}  // namespace kxclib
