// The sync file-list decoder, on the binary layout and on its base64 form.
// Property: a decoded list, encoded again, decodes to the same records.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "kxclib/sync_list.h"
#include "kxlib/base64.h"
#include "kxproto/sync_list.h"

namespace {

bool same(const kxproto::SyncFile& a, const kxproto::SyncFile& b) {
    return a.file_id == b.file_id && a.arc_file == b.arc_file && a.cli_file == b.cli_file && a.version == b.version &&
           a.local_mod_time == b.local_mod_time && a.size == b.size && a.hash == b.hash;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto files = kxproto::decode_sync_files(bytes);
    if (files) {
        const std::string encoded = kxproto::encode_sync_files(*files);
        // The encoding is canonical; the input may differ only in bytes after
        // the last record and in the one-tag form of an absent size or hash.
        FUZZ_REQUIRE(encoded.size() <= bytes.size());
        auto again = kxproto::decode_sync_files(encoded);
        FUZZ_REQUIRE(again.has_value());
        FUZZ_REQUIRE(again->size() == files->size());
        for (std::size_t i = 0; i < files->size(); ++i) FUZZ_REQUIRE(same((*files)[i], (*again)[i]));
        FUZZ_REQUIRE(kxproto::encode_sync_files(*again) == encoded);
        // The base64 text of the same bytes gives the same list.
        auto listed = kxclib::parse_sync_list(kxlib::encode_base64(bytes));
        FUZZ_REQUIRE(listed.has_value() && listed->size() == files->size());
        for (std::size_t i = 0; i < files->size(); ++i) FUZZ_REQUIRE(same((*files)[i], (*listed)[i]));
    } else {
        FUZZ_REQUIRE(files.error().starts_with("invalid sync file list: "));
    }
    // The text path: base64 faults carry their prefix, anything else is the decoder's.
    auto parsed = kxclib::parse_sync_list(bytes);
    if (!parsed) {
        auto decoded = kxlib::decode_base64(bytes);
        FUZZ_REQUIRE(decoded.has_value() != parsed.error().starts_with("failed to decode syn file list bytes, err: "));
    }
    return 0;
}
