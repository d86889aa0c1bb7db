// The sync file-list decoder, on the binary layout and on its base64 form.
// Property: a decoded list, encoded again, decodes to the same records.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "../cpp/sync_list_bytes.h"
#include "fuzz_check.h"
#include "kxclib/sync_list.h"

namespace {

std::string encode(const std::vector<kxproto::SyncFile>& files) {
    kxtest::ListBytes out;
    out.u64(files.size());
    for (const auto& f : files) {
        out.i64(f.file_id).text(f.arc_file).text(f.cli_file);
        if (f.version) out.tag(1).i64(*f.version); else out.tag(0);
        if (f.local_mod_time) out.tag(1).i64(*f.local_mod_time); else out.tag(0);
        if (f.size) out.tag(1).tag(1).i64(*f.size); else out.tag(0);
        if (f.hash) out.tag(1).tag(1).text(*f.hash); else out.tag(0);
    }
    return out.bytes;
}

bool same(const kxproto::SyncFile& a, const kxproto::SyncFile& b) {
    return a.file_id == b.file_id && a.arc_file == b.arc_file && a.cli_file == b.cli_file && a.version == b.version &&
           a.local_mod_time == b.local_mod_time && a.size == b.size && a.hash == b.hash;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto files = kxproto::decode_sync_files(bytes);
    if (files) {
        const std::string encoded = encode(*files);
        // The encoding is canonical; the input may differ only in bytes after
        // the last record and in the one-tag form of an absent size or hash.
        FUZZ_REQUIRE(encoded.size() <= bytes.size());
        auto again = kxproto::decode_sync_files(encoded);
        FUZZ_REQUIRE(again.has_value());
        FUZZ_REQUIRE(again->size() == files->size());
        for (std::size_t i = 0; i < files->size(); ++i) FUZZ_REQUIRE(same((*files)[i], (*again)[i]));
        FUZZ_REQUIRE(encode(*again) == encoded);
        // The base64 text of the same bytes gives the same list.
        auto listed = kxclib::parse_sync_list(kxtest::base64(bytes));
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
