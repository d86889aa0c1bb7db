#pragma once
// Names every local file and folder of the client by a short key and
// resolves the key to a path, creating the folders it needs.
#include <string>
#include <string_view>

#include "kxlib/error.h"

namespace kxlib {

// "c_*" keys live in the per-user configuration folder (created, owner-only),
// "f_*" and "s_*" keys beside the running executable. Keys match exactly.
Result<std::string> config_path(std::string_view key);

}  // namespace kxlib
