/*
 * Trims Unicode white space from the ends of text, checks byte strings for UTF-8, repairs them
 * with U+FFFD, and tidies path text. trim_white_space decodes each end one sequence at a time
 * through lead_length and code_point. It stops at the first sequence that is white space neither
 * in kind nor in form. first_utf8_fault is the one validator: utf8_lossy calls it again on each
 * remainder, and utf8_fault_text words its result.
 */
#include "kxlib/text.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace kxlib {
namespace {

// The code points of the Unicode White_Space property; all lie at or below U+3000, which is why
// code_point needs no four-byte case.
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
        // A lone byte of 0x80 or more is a continuation byte or a lead whose announced length did
        // not match, so it is never taken for a code point.
        case 1: return byte(0) < 0x80 ? std::optional<std::uint32_t>(byte(0)) : std::nullopt;
        case 2: return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
        case 3: return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
        default: return std::nullopt;  // no white space lies beyond U+FFFF
    }
}

// The sequence length a lead byte announces; continuation bytes (0x80 to 0xBF) count as 1 so that
// code_point rejects them.
std::size_t lead_length(unsigned char lead) {
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    // Printable ASCII at both ends, the common case: nothing to trim.
    auto printable_ascii = [](char c) { return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x80; };
    if (!text.empty() && printable_ascii(text.front()) && printable_ascii(text.back())) return text;
    // Empty text skips the fast path and falls through both loops to an empty result.
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t len = lead_length(static_cast<unsigned char>(text[begin]));
        auto cp = code_point(text, begin, len);
        if (!cp || !is_white_space(*cp)) break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Walks back over continuation bytes to the lead: for "a" then C2 A0, end 3 gives start 1
        // and len 2, which matches lead_length(0xC2). The code point is (0x02 << 6) | 0x20 = 0xA0,
        // white space, so end becomes 1.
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

std::optional<Utf8Fault> first_utf8_fault(std::string_view bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t len = bytes.size();
    auto is_cont = [](unsigned char c) { return (c & 0xc0) == 0x80; };
    std::size_t i = 0;
    while (i < len) {
        // Runs of ASCII, the common case, are passed eight bytes at a time.
        while (len - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, s + i, sizeof word);
            // Any byte with its high bit set leaves the fast loop, so the byte-wise checks below
            // see it.
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= len) break;
        const unsigned char first = s[i];
        if (first < 0x80) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        auto invalid = [&](std::size_t n) { return Utf8Fault{start, n}; };
        auto incomplete = [&] { return Utf8Fault{start, 0}; };
        if (first >= 0xc2 && first <= 0xdf) {
            if (start + 1 >= len) return incomplete();
            if (!is_cont(s[start + 1])) return invalid(1);
            i = start + 2;
        } else if (first >= 0xe0 && first <= 0xef) {
            if (start + 1 >= len) return incomplete();
            const unsigned char second = s[start + 1];
            // The allowed second bytes follow UTF-8's rules. After E0 they exclude overlong forms
            // and after ED the surrogates. The four-byte case below does the same after F0 for
            // overlong forms and after F4 for anything past U+10FFFF.
            const bool ok = (first == 0xe0 && second >= 0xa0 && second <= 0xbf) ||
                            (first == 0xed && second >= 0x80 && second <= 0x9f) ||
                            (first != 0xe0 && first != 0xed && is_cont(second));
            if (!ok) return invalid(1);
            // Input that ends after a still-valid prefix is reported as incomplete: "ab" then E2
            // 82 gives {2, 0}.
            if (start + 2 >= len) return incomplete();
            if (!is_cont(s[start + 2])) return invalid(2);
            i = start + 3;
        } else if (first >= 0xf0 && first <= 0xf4) {
            if (start + 1 >= len) return incomplete();
            const unsigned char second = s[start + 1];
            const bool ok = (first == 0xf0 && second >= 0x90 && second <= 0xbf) ||
                            (first == 0xf4 && second >= 0x80 && second <= 0x8f) ||
                            (first != 0xf0 && first != 0xf4 && is_cont(second));
            if (!ok) return invalid(1);
            if (start + 2 >= len) return incomplete();
            if (!is_cont(s[start + 2])) return invalid(2);
            if (start + 3 >= len) return incomplete();
            if (!is_cont(s[start + 3])) return invalid(3);
            i = start + 4;
        } else {
            // Stray continuation bytes, C0, C1 and leads above F4 are one invalid byte each.
            return invalid(1);
        }
    }
    return std::nullopt;
}

std::string utf8_fault_text(const Utf8Fault& fault) {
    if (fault.error_len == 0)
        return "incomplete utf-8 byte sequence from index " + std::to_string(fault.valid_up_to);
    return "invalid utf-8 sequence of " + std::to_string(fault.error_len) + " bytes from index " +
           std::to_string(fault.valid_up_to);
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    // Each fault's index is relative to the remaining view, because the valid prefix and the
    // invalid piece are removed before the next search. For example, "a", FF, "b" gives "a",
    // U+FFFD, "b".
    while (auto fault = first_utf8_fault(bytes)) {
        out.append(bytes.substr(0, fault->valid_up_to));
        out.append("\xEF\xBF\xBD");
        // An unfinished sequence at the end is one invalid piece.
        const std::size_t skip = fault->error_len == 0 ? bytes.size() - fault->valid_up_to : fault->error_len;
        bytes.remove_prefix(fault->valid_up_to + skip);
    }
    out.append(bytes);
    return out;
}

bool has_parent_component(std::string_view path) {
    std::size_t start = 0;
    for (;;) {
        std::size_t end = path.find_first_of("/\\", start);
        // With no separator left, npos as the length takes the rest of the path. "a/../b" finds
        // "..", while "a..b" and an empty path do not.
        if (path.substr(start, end == std::string_view::npos ? end : end - start) == "..") return true;
        if (end == std::string_view::npos) return false;
        start = end + 1;
    }
}

std::string normalize_path(std::string_view text) {
    // Only the ends are trimmed, so white space inside the path survives the conversion of
    // backslashes.
    std::string out(trim_white_space(text));
    for (char& ch : out)
        if (ch == '\\') ch = '/';
    return out;
}

std::optional<std::string> normalize_optional(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return normalize_path(*text);
}

}  // namespace kxlib
