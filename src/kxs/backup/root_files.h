#pragma once
// Whatever else a repository root holds besides the metadata and the
// contents (settings or keys a later kxs may keep there): copied as it is.
#include <string>

#include "kxlib/error.h"
#include "kxs/backup/progress.h"

namespace kxs::backup {

// Copies every file and folder of the root but meta.db (and its journal
// files), objects/ and the backup marker into the backup folder, replacing
// what an earlier backup copied; the number of files copied.
kxlib::Result<std::uint64_t> copy_root_files(const std::string& root, const std::string& dest, Progress& progress);

}  // namespace kxs::backup
