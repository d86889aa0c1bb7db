#pragma once
// The kinds stored with depot files and changes.
#include <cstdint>
#include <string_view>

#include "kxlib/records.h"

namespace kxs::store {

// What an opened file, a revision or a shelved file does to its file; stored
// (and answered) by its name.
enum class FileAction { Add, Edit, Delete };
KX_ENUM_NAMES(FileAction, "add", "edit", "delete")

inline std::string_view action_name(FileAction action) {
    return kx_enum_names(static_cast<const FileAction*>(nullptr))[static_cast<std::size_t>(action)];
}

// Changes and pending lists share one table and one number sequence.
enum class ChangeStatus : std::int64_t { Pending = 0, Submitted = 1 };

}  // namespace kxs::store
