#pragma once
// Temporary download files: each is held under an exclusive advisory lock for
// as long as its download writes it, so that a leftover of a download whose
// process ended can be told from one still being written.
#include <cstdint>
#include <optional>
#include <string>

#include "kxlib/error.h"
#include "kxlib/platform/file.h"

namespace kxlib::platform {

// Creates a file that must not exist yet (links are not followed) and locks
// it for the life of the handle.
Result<File> create_download(const std::string& path);

// The time this process started, in milliseconds since the epoch; nothing
// when the system does not tell.
std::optional<std::int64_t> process_start_ms();

// Removes the file at path when it is an abandoned download: a regular file
// (not a link) owned by this user, last written before older_than_ms, not
// locked by a live download and open in no process. Returns whether it was
// removed; anything it cannot be sure of leaves the file alone.
bool remove_abandoned_download(const std::string& path, std::int64_t older_than_ms);

}  // namespace kxlib::platform
