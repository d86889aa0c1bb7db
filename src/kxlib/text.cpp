#include "kxlib/text.h"

#include <cstdint>
#include <optional>

namespace kxlib {
namespace {

bool is_white_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// The code point of the well-formed UTF-8 sequence of exactly len bytes at pos,
// or nothing (so that broken input is never taken for white space).
std::optional<std::uint32_t> code_point(std::string_view s, std::size_t pos, std::size_t len) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
    if (pos + len > s.size()) return std::nullopt;
    for (std::size_t i = 1; i < len; ++i)
        if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    switch (len) {
        case 1: return byte(0) < 0x80 ? std::optional<std::uint32_t>(byte(0)) : std::nullopt;
        case 2: return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
        case 3: return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
        default: return std::nullopt;  // no white space lies beyond U+FFFF
    }
}

std::size_t lead_length(unsigned char lead) {
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t len = lead_length(static_cast<unsigned char>(text[begin]));
        auto cp = code_point(text, begin, len);
        if (!cp || !is_white_space(*cp)) break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t len = end - start;
        auto cp = lead_length(static_cast<unsigned char>(text[start])) == len ? code_point(text, start, len)
                                                                              : std::nullopt;
        if (!cp || !is_white_space(*cp)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

bool has_parent_component(std::string_view path) {
    std::size_t start = 0;
    for (;;) {
        std::size_t end = path.find_first_of("/\\", start);
        if (path.substr(start, end == std::string_view::npos ? end : end - start) == "..") return true;
        if (end == std::string_view::npos) return false;
        start = end + 1;
    }
}

}  // namespace kxlib
