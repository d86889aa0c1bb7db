#pragma once
// Builds sync file lists for the tests: the binary layout and its base64 text.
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

inline std::string base64(std::string_view in) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        std::uint32_t v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                          static_cast<unsigned char>(in[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out.push_back(alphabet[(v >> s) & 63]);
    }
    if (in.size() - i == 1) {
        std::uint32_t v = static_cast<unsigned char>(in[i]) << 16;
        out += {alphabet[(v >> 18) & 63], alphabet[(v >> 12) & 63], '=', '='};
    } else if (in.size() - i == 2) {
        std::uint32_t v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
        out += {alphabet[(v >> 18) & 63], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], '='};
    }
    return out;
}

}  // namespace kxtest
