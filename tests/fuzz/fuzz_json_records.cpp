// The JSON reader under the record decoder. The first byte picks a record
// type, the rest is the JSON text. Property: whatever decodes re-encodes to
// text that decodes to the same record and encodes to the same text again; and
// the rest, taken as the inside of a string, decodes the same both ways.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "kxclib/delete.h"
#include "kxclib/status.h"
#include "kxproto/envelope.h"
#include "kxlib/mapping.h"

namespace {

template <class T> void round_trip(std::string_view text) {
    auto decoded = kxlib::json::decode_json<T>(text);
    if (!decoded) {
        FUZZ_REQUIRE(!decoded.error().empty());
        return;
    }
    const std::string encoded = kxlib::json::to_json(*decoded);
    auto again = kxlib::json::decode_json<T>(encoded);
    FUZZ_REQUIRE(again.has_value());
    FUZZ_REQUIRE(kxlib::json::to_json(*again) == encoded);
}

// The envelope's one-pass string decoder against the general reader.
void string_body_agrees(std::string_view body) {
    auto general = kxlib::json::decode_json<std::string>("\"" + std::string(body) + "\"");
    std::string out;
    const bool quick = kxlib::json::decode_string_body(body, out);
    FUZZ_REQUIRE(quick == general.has_value());
    if (quick) FUZZ_REQUIRE(out == *general);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    string_body_agrees(text);
    switch (data[0] % 8) {
        case 0: round_trip<kxproto::KxMsg>(text); break;
        case 1: round_trip<std::vector<kxproto::IdPath>>(text); break;
        case 2: round_trip<kxproto::IndexPath>(text); break;
        case 3: round_trip<kxproto::DeleteInfo>(text); break;
        case 4: round_trip<kxlib::WorkspaceItem>(text); break;
        case 5: round_trip<std::vector<kxproto::StatusItem>>(text); break;
        case 6: round_trip<std::vector<std::optional<std::string>>>(text); break;
        default: round_trip<std::vector<std::vector<std::int64_t>>>(text); break;
    }
    return 0;
}
