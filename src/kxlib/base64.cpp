/*
 * Converts between bytes and standard padded Base64. Decoding looks up each character in a
 * 256-entry table built at compile time from the alphabet, gathers six bits per character and
 * emits a byte whenever eight are held. Encoding packs three bytes into 24 bits, emits four
 * characters and pads the last group.
 */
#include "kxlib/base64.h"

#include <array>
#include <cstdint>

namespace kxlib {
namespace {

// Every byte outside the alphabet maps to -1, which decoding reports as an invalid symbol; '=' is
// one of them, so padding anywhere but the end fails.
constexpr std::array<std::int8_t, 256> base64_table() {
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}

std::string invalid_symbol(std::string_view text, std::size_t at) {
    return "invalid symbol " + std::to_string(static_cast<unsigned char>(text[at])) + " at offset " +
           std::to_string(at);
}

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
    static constexpr auto table = base64_table();
    if (text.size() % 4 != 0) return fail("invalid input length " + std::to_string(text.size()));
    std::size_t padding = 0;
    // Only the last two characters can be padding; the length check above means a non-empty text
    // has at least four characters, so text[size - 2] is in range.
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;

    std::string out;
    out.reserve(text.size() / 4 * 3);
    const std::size_t data_end = text.size() - padding;
    std::uint32_t acc = 0;
    int bits = 0;
    // Example: a last group of three data characters and one '=' gives 18 bits; a byte goes out at
    // 12 bits (4 left), another at 10 (2 left), and 2 bits remain for the check below. acc is
    // unsigned, so older high bits wrap away and only the low bits are read.
    for (std::size_t i = 0; i < data_end; ++i) {
        std::int8_t v = table[static_cast<unsigned char>(text[i])];
        if (v < 0) return fail(invalid_symbol(text, i));
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // The bits left over by a padded group must be zero in the canonical form.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return fail(invalid_symbol(text, data_end - 1));
    return out;
}

std::string encode_base64(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Exact output size: each started group of three bytes gives four characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], alphabet[v & 63]};
    }
    // One leftover byte's 8 bits make two characters plus "=="; two leftover bytes' 16 bits make
    // three characters plus "=".
    if (bytes.size() - i == 1) {
        std::uint32_t v = at(i) << 16;
        out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], '=', '='};
    } else if (bytes.size() - i == 2) {
        std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
        out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], '='};
    }
    return out;
}

}  // namespace kxlib
