#include "kxclib/sync_list.h"

namespace kxclib {

using kxlib::decode_base64;
using kxproto::SyncFile;
using kxproto::decode_sync_files;

kxlib::Result<std::vector<SyncFile>> parse_sync_list(std::string_view detail) {
    auto bytes = decode_base64(detail);
    if (!bytes) return kxlib::fail("failed to decode syn file list bytes, err: " + bytes.error());
    return decode_sync_files(*bytes);
}

}  // namespace kxclib
