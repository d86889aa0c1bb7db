#pragma once
// The file list a sync receives: base64 text of a little-endian binary layout,
// a u64 record count followed by that many SyncFile records.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kxlib/error.h"

namespace kxclib {

struct SyncFile {
    std::int64_t file_id = 0;
    std::string arc_file;
    std::string cli_file;
    std::optional<std::int64_t> version;
    // The time this client reported after its last download of the file.
    std::optional<std::int64_t> local_mod_time;
    std::optional<std::int64_t> size;
    // Absent (at either tag level) when the revision has no content: the
    // local file is to be deleted.
    std::optional<std::string> hash;

    bool is_deletion() const { return !hash.has_value(); }
    // The version in decimal, or "" when there is none.
    std::string version_text() const { return version ? std::to_string(*version) : std::string(); }
};

// Standard alphabet with padding; no white space.
kxlib::Result<std::string> decode_base64(std::string_view text);

// The binary layout; bytes after the last record are ignored.
kxlib::Result<std::vector<SyncFile>> decode_sync_files(std::string_view bytes);

// The "Recv" detail: base64, then the binary layout. A base64 fault is
// reported after "failed to decode syn file list bytes, err: ".
kxlib::Result<std::vector<SyncFile>> parse_sync_list(std::string_view detail);

}  // namespace kxclib
