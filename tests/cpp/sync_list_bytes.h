#pragma once
// Builds sync file lists for the tests, field by field in the binary layout
// (kxlib::encode_base64 gives their text).
#include <cstdint>
#include <string>
#include <string_view>

namespace kxtest {

// Builds the binary list layout field by field.
struct ListBytes {
    std::string bytes;

    ListBytes& u64(std::uint64_t v) {
        for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        return *this;
    }
    ListBytes& i64(std::int64_t v) { return u64(static_cast<std::uint64_t>(v)); }
    ListBytes& tag(unsigned char t) {
        bytes.push_back(static_cast<char>(t));
        return *this;
    }
    ListBytes& text(std::string_view s) {
        u64(s.size());
        bytes.append(s);
        return *this;
    }
    // One whole record with every optional field present.
    ListBytes& record(std::int64_t id, std::string_view arc, std::string_view cli) {
        return i64(id).text(arc).text(cli).tag(1).i64(3).tag(1).i64(1700000000123).tag(1).tag(1).i64(42).tag(1).tag(1).text(
            "ab12");
    }
};

}  // namespace kxtest
