/*
 * Encodes and decodes the sync file list as a little-endian binary layout: a 64-bit count, then
 * for each record the file_id, two texts written as a length followed by bytes, version and
 * local_mod_time as one-tag optionals, and size and hash as two-tag optionals. ListReader walks
 * the bytes front to back for decode_sync_files and fails at the first fault, naming the record
 * and the field. send_sync_list sends the same bytes base64-encoded inside the detail of a Recv
 * KxMsg, a piece at a time, so it never holds the whole encoded list.
 */
#include "kxproto/sync_list.h"

#include <algorithm>

#include "kxlib/base64.h"
#include "kxlib/content_stream.h"
#include "kxlib/text.h"
#include "kxproto/envelope.h"

namespace kxproto {

using kxlib::fail;
using kxlib::Result;
using kxlib::Status;

namespace {

// Reads the binary layout front to back; every fault names the record and field.
class ListReader {
public:
    explicit ListReader(std::string_view bytes) : bytes_(bytes) {}

    void at_record(std::size_t index) { record_ = static_cast<std::int64_t>(index); }

    Result<std::uint64_t> u64(const char* field) {
        // The check compares 8 with the remaining length rather than computing pos_ + 8, so it
        // cannot overflow. The value is assembled from the highest byte down, so 01 00 00 00 00 00
        // 00 00 reads as 1.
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

    // A tag byte must be 0 or 1; any other value, such as 2, fails instead of being read as
    // present.
    Result<bool> tag(const char* field) {
        if (pos_ >= bytes_.size()) return fail(where(field) + "unexpected end of data");
        auto t = static_cast<unsigned char>(bytes_[pos_]);
        if (t > 1) return fail(where(field) + "invalid tag " + std::to_string(t));
        ++pos_;
        return t == 1;
    }

    Result<std::string> text(const char* field) {
        std::uint64_t n = KX_TRY(u64(field));
        // n is checked against the remaining bytes before the cast to size_t, so an oversized
        // length fails here instead of being truncated.
        if (n > bytes_.size() - pos_)
            return fail(where(field) + "length " + std::to_string(n) + " runs past the end of the data");
        std::string_view s = bytes_.substr(pos_, static_cast<std::size_t>(n));
        if (kxlib::first_utf8_fault(s)) return fail(where(field) + "text is not valid UTF-8");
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
        // An outer 0 reads as absent with no second tag, which matches what append_sync_file
        // writes. An outer 1 followed by an inner 0 is also absent, so the two levels collapse
        // into one optional.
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

Result<std::vector<SyncFile>> decode_sync_files(std::string_view bytes) {
    ListReader in(bytes);
    std::uint64_t count = KX_TRY(in.u64("count"));

    // The smallest record takes 28 bytes; never trust the count for the reservation.
    constexpr std::size_t min_record = 8 + 8 + 8 + 1 + 1 + 1 + 1;
    std::vector<SyncFile> files;
    // The 28 bytes are file_id, two text lengths and four tags. For example, with 100 bytes left,
    // a claimed count of 2^40 reserves only 3 slots, and the loop then fails at the first short
    // field.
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

namespace {

void put_le64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_text(std::string& out, std::string_view text) {
    put_le64(out, text.size());
    out.append(text);
}
void put_opt_i64(std::string& out, const std::optional<std::int64_t>& v) {
    out.push_back(v ? '\x01' : '\x00');
    if (v) put_le64(out, static_cast<std::uint64_t>(*v));
}

}  // namespace

void append_sync_file(std::string& out, const SyncFile& f) {
    put_le64(out, static_cast<std::uint64_t>(f.file_id));
    put_text(out, f.arc_file);
    put_text(out, f.cli_file);
    put_opt_i64(out, f.version);
    put_opt_i64(out, f.local_mod_time);
    // size and hash carry two tag levels; absent is written at the outer one.
    out.push_back(f.size ? '\x01' : '\x00');
    // A present size writes 1 here, then put_opt_i64 writes a second 1 and the value; size 5 gives
    // 01 01 05 00 00 00 00 00 00 00. An absent size is a single 00.
    if (f.size) put_opt_i64(out, f.size);
    out.push_back(f.hash ? '\x01' : '\x00');
    if (f.hash) {
        out.push_back('\x01');
        put_text(out, *f.hash);
    }
}

std::string encode_sync_files(const std::vector<SyncFile>& files) {
    std::string out;
    put_le64(out, files.size());
    for (const SyncFile& f : files) append_sync_file(out, f);
    return out;
}

Status send_sync_list(kxlib::Connection& conn, const std::vector<SyncFile>& files) {
    // The envelope with an empty detail, cut where the detail's text goes;
    // base64 needs no escaping.
    std::string head = kxlib::json::to_json(KxMsg{MsgKind::Recv, ""});
    // The serialised envelope ends with the detail's closing quote and the closing brace. Those
    // two characters are cut off here and sent after the base64 text.
    const std::string tail = head.substr(head.size() - 2);
    head.resize(head.size() - 2);
    kxlib::MessageStream out(conn);
    KX_CHECK(out.append(head));
    // Whole groups of three bytes encode on their own; the rest waits for the next record.
    constexpr std::size_t piece = 3 * 4096;
    std::string bytes;
    put_le64(bytes, files.size());
    for (const SyncFile& f : files) {
        append_sync_file(bytes, f);
        // The cut takes every whole group of three bytes in the buffer. For example, 12290 bytes
        // send 12288 and keep 2, so the encoded pieces join with no padding between them.
        if (bytes.size() < piece) continue;
        const std::size_t whole = bytes.size() / 3 * 3;
        KX_CHECK(out.append(kxlib::encode_base64(std::string_view(bytes).substr(0, whole))));
        bytes.erase(0, whole);
    }
    // The remaining bytes go last. This is the only encode whose input length need not be a
    // multiple of three, so only it can end in padding.
    KX_CHECK(out.append(kxlib::encode_base64(bytes)));
    KX_CHECK(out.append(tail));
    return out.finish();
}

}  // namespace kxproto
