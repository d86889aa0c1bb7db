#include "kxclib/sync_list.h"

#include <array>
#include <cstring>

namespace kxclib {

using kxlib::fail;
using kxlib::Result;
using kxlib::Status;

namespace {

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

// True when bytes is well-formed UTF-8 (no overlong forms, surrogates or
// code points above U+10FFFF).
bool valid_utf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t len;
        unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
        if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c == 0xE0) len = 3, lo = 0xA0;
        else if (c >= 0xE1 && c <= 0xEC) len = 3;
        else if (c == 0xED) len = 3, hi = 0x9F;
        else if (c >= 0xEE && c <= 0xEF) len = 3;
        else if (c == 0xF0) len = 4, lo = 0x90;
        else if (c >= 0xF1 && c <= 0xF3) len = 4;
        else if (c == 0xF4) len = 4, hi = 0x8F;
        else return false;
        if (static_cast<std::size_t>(end - p) < len) return false;
        if (p[1] < lo || p[1] > hi) return false;
        for (std::size_t i = 2; i < len; ++i)
            if ((p[i] & 0xC0) != 0x80) return false;
        p += len;
    }
    return true;
}

// Reads the binary layout front to back; every fault names the record and field.
class ListReader {
public:
    explicit ListReader(std::string_view bytes) : bytes_(bytes) {}

    void at_record(std::size_t index) { record_ = static_cast<std::int64_t>(index); }

    Result<std::uint64_t> u64(const char* field) {
        if (bytes_.size() - pos_ < 8) return fail(where(field) + "unexpected end of data");
        std::uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes_[pos_ + i]);
        pos_ += 8;
        return v;
    }

    Result<std::int64_t> i64(const char* field) {
        std::uint64_t v = KX_TRY(u64(field));
        return static_cast<std::int64_t>(v);
    }

    Result<bool> tag(const char* field) {
        if (pos_ >= bytes_.size()) return fail(where(field) + "unexpected end of data");
        auto t = static_cast<unsigned char>(bytes_[pos_]);
        if (t > 1) return fail(where(field) + "invalid tag " + std::to_string(t));
        ++pos_;
        return t == 1;
    }

    Result<std::string> text(const char* field) {
        std::uint64_t n = KX_TRY(u64(field));
        if (n > bytes_.size() - pos_)
            return fail(where(field) + "length " + std::to_string(n) + " runs past the end of the data");
        std::string_view s = bytes_.substr(pos_, static_cast<std::size_t>(n));
        if (!valid_utf8(s)) return fail(where(field) + "text is not valid UTF-8");
        pos_ += static_cast<std::size_t>(n);
        return std::string(s);
    }

    Result<std::optional<std::int64_t>> opt_i64(const char* field) {
        if (!KX_TRY(tag(field))) return std::optional<std::int64_t>();
        return std::optional<std::int64_t>(KX_TRY(i64(field)));
    }

    // Two tag levels; absent at either level reads as absent.
    Result<std::optional<std::int64_t>> opt_opt_i64(const char* field) {
        if (!KX_TRY(tag(field))) return std::optional<std::int64_t>();
        return opt_i64(field);
    }

    Result<std::optional<std::string>> opt_opt_text(const char* field) {
        if (!KX_TRY(tag(field)) || !KX_TRY(tag(field))) return std::optional<std::string>();
        return std::optional<std::string>(KX_TRY(text(field)));
    }

    std::size_t remaining() const { return bytes_.size() - pos_; }

private:
    std::string where(const char* field) const {
        std::string s = "invalid sync file list: ";
        if (record_ >= 0) s += "record " + std::to_string(record_) + ", ";
        return s + "field `" + field + "`: ";
    }

    std::string_view bytes_;
    std::size_t pos_ = 0;
    std::int64_t record_ = -1;
};

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
    static constexpr auto table = base64_table();
    if (text.size() % 4 != 0) return fail("invalid input length " + std::to_string(text.size()));
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;

    std::string out;
    out.reserve(text.size() / 4 * 3);
    const std::size_t data_end = text.size() - padding;
    std::uint32_t acc = 0;
    int bits = 0;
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

Result<std::vector<SyncFile>> decode_sync_files(std::string_view bytes) {
    ListReader in(bytes);
    std::uint64_t count = KX_TRY(in.u64("count"));

    // The smallest record takes 28 bytes; never trust the count for the reservation.
    constexpr std::size_t min_record = 8 + 8 + 8 + 1 + 1 + 1 + 1;
    std::vector<SyncFile> files;
    files.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, in.remaining() / min_record)));
    for (std::uint64_t i = 0; i < count; ++i) {
        in.at_record(static_cast<std::size_t>(i));
        SyncFile f;
        f.file_id = KX_TRY(in.i64("file_id"));
        f.arc_file = KX_TRY(in.text("arc_file"));
        f.cli_file = KX_TRY(in.text("cli_file"));
        f.version = KX_TRY(in.opt_i64("version"));
        f.local_mod_time = KX_TRY(in.opt_i64("local_mod_time"));
        f.size = KX_TRY(in.opt_opt_i64("size"));
        f.hash = KX_TRY(in.opt_opt_text("hash"));
        files.push_back(std::move(f));
    }
    return files;
}

Result<std::vector<SyncFile>> parse_sync_list(std::string_view detail) {
    auto bytes = decode_base64(detail);
    if (!bytes) return fail("failed to decode syn file list bytes, err: " + bytes.error());
    return decode_sync_files(*bytes);
}

}  // namespace kxclib
