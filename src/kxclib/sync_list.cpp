/*
 * Decodes the base64 detail to bytes, then hands them to kxproto's binary SyncFile decoder.
 */
#include "kxclib/sync_list.h"

namespace kxclib {

kxlib::Result<std::vector<kxproto::SyncFile>> parse_sync_list(std::string_view detail) {
    auto bytes = kxlib::decode_base64(detail);
    if (!bytes) return kxlib::fail("failed to decode syn file list bytes, err: " + bytes.error());
    return kxproto::decode_sync_files(*bytes);
}

}  // namespace kxclib
