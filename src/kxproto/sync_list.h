#pragma once
// The file list of a sync: base64 text of a little-endian binary layout, a
// u64 record count followed by that many SyncFile records. Both directions.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kxlib/error.h"
#include "kxlib/network.h"

namespace kxproto {

struct SyncFile {
    std::int64_t file_id = 0;
    std::string arc_file;
    std::string cli_file;
    std::optional<std::int64_t> version;
    // The time the client reported after its last download of the file.
    std::optional<std::int64_t> local_mod_time;
    std::optional<std::int64_t> size;
    // Absent (at either tag level) when the revision has no content: the
    // local file is to be deleted.
    std::optional<std::string> hash;

    bool is_deletion() const { return !hash.has_value(); }
    // The version in decimal, or "" when there is none.
    std::string version_text() const { return version ? std::to_string(*version) : std::string(); }
};

// The binary layout; bytes after the last record are ignored.
kxlib::Result<std::vector<SyncFile>> decode_sync_files(std::string_view bytes);

// The binary layout of the whole list, and of one record (for lists built in pieces).
std::string encode_sync_files(const std::vector<SyncFile>& files);
void append_sync_file(std::string& out, const SyncFile& file);

// Sends the list as the detail of one "Recv" envelope, encoded as it goes
// out: the bytes of send_msg(Recv, base64 of encode_sync_files) without
// building the list's text whole.
kxlib::Status send_sync_list(kxlib::Connection& conn, const std::vector<SyncFile>& files);

}  // namespace kxproto
