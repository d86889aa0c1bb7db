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
// it for the life of the handle. With read_only, a download that is to be
// placed read-only is made so from the start where the system lets its
// handle write it anyway and still remove or rename it (POSIX); elsewhere
// mark_placed_read_only() does it once the file is in place.
Result<File> create_download(const std::string& path, bool read_only = false);

// Closes a download once every byte is in it and returns its last-write
// time, as the file keeps it through the rename that places it.
Result<std::int64_t> close_download(File& file, const std::string& path);

// Gives a download created with read_only and then placed at path its
// read-only state, where create_download could not.
Status mark_placed_read_only(const std::string& path);

// The time this process started, in milliseconds since the epoch; nothing
// when the system does not tell.
std::optional<std::int64_t> process_start_ms();

// Removes the file at path when it is an abandoned download: a regular file
// (not a link) owned by this user, last written before older_than_ms, not
// locked by a live download and open in no process. Returns whether it was
// removed; anything it cannot be sure of leaves the file alone.
bool remove_abandoned_download(const std::string& path, std::int64_t older_than_ms);

}  // namespace kxlib::platform
