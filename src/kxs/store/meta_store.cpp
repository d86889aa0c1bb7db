/*
 * Implements the backend-independent parts of Row and Tx, plus prefix_end, which turns a text
 * prefix into an exclusive upper bound for range scans. Row accessors read one column of a result
 * and map any other variant to a default. insert and query_one are built on the backend's query.
 * prefix_end works on the last UTF-8 code point through two local helpers that decode and encode
 * it, and falls back to raw bytes when the text does not end in one.
 */
#include "kxs/store/meta_store.h"

#include <utility>

namespace kxs::store {

using kxlib::Result;

std::int64_t Row::integer(std::size_t i) const {
    // Any column that is not an integer, text included, reads as 0, not just NULL. columns.at
    // throws std::out_of_range for an index past the row.
    if (const auto* v = std::get_if<std::int64_t>(&columns.at(i))) return *v;
    return 0;
}

std::string Row::text(std::size_t i) const {
    if (const auto* v = std::get_if<std::string>(&columns.at(i))) return *v;
    // An integer column can be read as text; it comes back in decimal.
    if (const auto* n = std::get_if<std::int64_t>(&columns.at(i))) return std::to_string(*n);
    return {};
}

std::optional<std::int64_t> Row::optional_integer(std::size_t i) const {
    if (is_null(i)) return std::nullopt;
    return integer(i);
}

std::optional<std::string> Row::optional_text(std::size_t i) const {
    if (is_null(i)) return std::nullopt;
    return text(i);
}

Result<std::int64_t> Tx::insert(std::string_view sql, const SqlParams& params) {
    auto rows = KX_TRY(query(sql, params));
    // Only the first column of the first row is read. A statement yielding no row fails as
    // Internal rather than giving 0.
    if (rows.empty() || rows.front().columns.empty()) return kxlib::fail("database error: no id returned", kxlib::ErrorKind::Internal);
    return rows.front().integer(0);
}

Result<std::optional<Row>> Tx::query_one(std::string_view sql, const SqlParams& params) {
    auto rows = KX_TRY(query(sql, params));
    if (rows.empty()) return std::optional<Row>();
    // Rows after the first are discarded.
    return std::optional<Row>(std::move(rows.front()));
}

namespace {

// The last code point of valid UTF-8 text and its encoded length; nothing
// when the text does not end in one.
std::optional<std::pair<char32_t, std::size_t>> last_code_point(const std::string& text) {
    std::size_t start = text.size();
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start - 1]) & 0xc0) == 0x80) --start;
    if (start == 0) return std::nullopt;
    --start;
    const auto lead = static_cast<unsigned char>(text[start]);
    const std::size_t length = text.size() - start;
    const std::size_t want = lead < 0x80 ? 1 : (lead & 0xe0) == 0xc0 ? 2 : (lead & 0xf0) == 0xe0 ? 3 : (lead & 0xf8) == 0xf0 ? 4 : 0;
    if (want != length) return std::nullopt;
    // The lead keeps only its payload bits, since 0x7f >> length masks 5, 4 or 3 bits. For "é" (C3
    // A9): 0xC3 & 0x1f = 3, then (3 << 6) | 0x29 = 0xE9.
    char32_t cp = length == 1 ? lead : lead & (0x7f >> length);
    for (std::size_t i = start + 1; i < text.size(); ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3f);
    return std::pair{cp, length};
}

void append_utf8(std::string& text, char32_t cp) {
    if (cp < 0x80) {
        text += static_cast<char>(cp);
    } else if (cp < 0x800) {
        text += static_cast<char>(0xc0 | (cp >> 6));
        text += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        text += static_cast<char>(0xe0 | (cp >> 12));
        text += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        text += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        text += static_cast<char>(0xf0 | (cp >> 18));
        text += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        text += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        text += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

}  // namespace

std::string prefix_end(std::string prefix) {
    while (!prefix.empty()) {
        if (auto last = last_code_point(prefix)) {
            prefix.resize(prefix.size() - last->second);
            char32_t next = last->first + 1;
            if (next >= 0xd800 && next < 0xe000) next = 0xe000;  // no surrogates in UTF-8
            // U+10FFFF has no successor. Its bytes are already cut off, so the loop moves on to
            // the code point before it: "a" followed by U+10FFFF gives "b".
            if (next > 0x10ffff) continue;
            append_utf8(prefix, next);
            return prefix;
        }
        // Not UTF-8 at the end: the last byte, as byte order goes.
        unsigned char byte = static_cast<unsigned char>(prefix.back());
        if (byte < 0xff) {
            // A last byte of 0xFF is popped and the loop tries again, so "a" followed by byte 0xFF
            // gives "b".
            prefix.back() = static_cast<char>(byte + 1);
            return prefix;
        }
        prefix.pop_back();
    }
    // Reached only once every byte has been dropped.
    return prefix;
}

}  // namespace kxs::store
