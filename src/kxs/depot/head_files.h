#pragma once
// Files as the depot holds them now: every file with at least one submitted
// revision, and whether that head revision deletes it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kxs/store/meta_store.h"

namespace kxs {

struct HeadFile {
    std::int64_t id = 0;
    std::string path;
    std::int64_t head_rev = 0;
    bool deleted = false;
};

// Submitted files whose archive path begins with the prefix, in path order.
kxlib::Result<std::vector<HeadFile>> head_files_below(Tx& tx, std::string_view prefix, bool descending = false);
// One submitted file, if the path names one.
kxlib::Result<std::optional<HeadFile>> head_file(Tx& tx, std::string_view path);

}  // namespace kxs
