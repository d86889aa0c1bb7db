/*
 * Tests the binary sync file list codec and the client-side helpers built around it. They decode
 * lists from base64 through parse_sync_list and from raw bytes through decode_sync_files, where
 * each error must name the record and field. They also cover base64 both ways, the skip decision
 * from a local file's time, and the checks on client paths. Encoder round trips and streamed
 * sending are checked against the decoder and a whole envelope. Input bytes come from ListBytes.
 * It writes integers as eight little-endian bytes, texts as a length followed by bytes, and
 * optional fields as tag bytes ahead of their values.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <thread>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "kxclib/sync_list.h"
#include "kxlib/base64.h"
#include "kxproto/sync_list.h"
#include "kxclib/sync_local.h"
#include "kxlib/platform/net.h"
#include "kxlib/platform/platform.h"
#include "kxproto/envelope.h"
#include "sync_list_bytes.h"

namespace {

using kxproto::SyncFile;
using kxtest::ListBytes;

TEST(SyncList, DecodesRecordsInOrderAndIgnoresTrailingBytes) {
    ListBytes b;
    // The count says 3, matching the three records appended below.
    b.u64(3).record(7, "//depot/a.c", "/ws/a.c");
    // Second record: every optional field absent at the outer tag.
    b.i64(-2).text("//depot/\xC3\xA9.txt").text("/ws/\xC3\xA9.txt").tag(0).tag(0).tag(0).tag(0);
    // Third: size and hash present at the outer tag but absent at the inner one.
    b.i64(9).text("//d/x").text("/ws/x").tag(1).i64(-5).tag(0).tag(1).tag(0).tag(1).tag(0);
    // Bytes after the last declared record are not an error; the decoder stops once the count is
    // met.
    b.bytes += "trailing";

    // parse_sync_list takes base64 text, so the raw layout is encoded first.
    auto files = kxclib::parse_sync_list(kxlib::encode_base64(b.bytes));
    ASSERT_TRUE(files) << files.error();
    ASSERT_EQ(files->size(), 3u);

    const SyncFile& a = (*files)[0];
    EXPECT_EQ(a.file_id, 7);
    EXPECT_EQ(a.arc_file, "//depot/a.c");
    EXPECT_EQ(a.cli_file, "/ws/a.c");
    EXPECT_EQ(a.version, 3);
    EXPECT_EQ(a.local_mod_time, 1700000000123);
    EXPECT_EQ(a.size, 42);
    EXPECT_EQ(a.hash, "ab12");
    // A record with a size and hash present is not a deletion; the other two records, with
    // neither, are.
    EXPECT_FALSE(a.is_deletion());
    EXPECT_EQ(a.version_text(), "3");

    const SyncFile& e = (*files)[1];
    EXPECT_EQ(e.file_id, -2);
    EXPECT_EQ(e.cli_file, "/ws/\xC3\xA9.txt");
    EXPECT_EQ(e.version, std::nullopt);
    EXPECT_EQ(e.local_mod_time, std::nullopt);
    EXPECT_EQ(e.size, std::nullopt);
    EXPECT_TRUE(e.is_deletion());
    // An absent version renders as empty text, not "0".
    EXPECT_EQ(e.version_text(), "");

    const SyncFile& x = (*files)[2];
    EXPECT_EQ(x.version, -5);
    EXPECT_EQ(x.local_mod_time, std::nullopt);
    EXPECT_EQ(x.size, std::nullopt);
    EXPECT_TRUE(x.is_deletion());
}

TEST(SyncList, EmptyList) {
    // A count of zero and nothing else is a valid, empty list.
    auto files = kxclib::parse_sync_list(kxlib::encode_base64(ListBytes().u64(0).bytes));
    ASSERT_TRUE(files) << files.error();
    EXPECT_TRUE(files->empty());
}

TEST(SyncList, BinaryFaultsNameRecordAndField) {
    // Every record field through cli_file, so the cases built on it fail at the version field or
    // later.
    auto head = [] { return ListBytes().u64(1).i64(1).text("//a").text("/w/a"); };
    struct Case {
        const char* name;
        std::string bytes;
        std::string error;
    };
    const std::string pre = "invalid sync file list: ";
    // Records are numbered from 0. For example, "count beyond records" declares 2 but holds one,
    // so record 1 fails at its first field. A length is checked against the remaining data before
    // use, so ~0ull is reported in decimal instead of being read. A cut length (2 of 8 bytes) is
    // an end-of-data fault, not a length fault.
    const Case cases[] = {
        {"no count", "\x01\x00", pre + "field `count`: unexpected end of data"},
        {"count beyond records", ListBytes().u64(2).record(1, "//a", "/w/a").bytes,
         pre + "record 1, field `file_id`: unexpected end of data"},
        {"cut file_id", ListBytes().u64(1).bytes + "\x01\x02", pre + "record 0, field `file_id`: unexpected end of data"},
        {"arc length past end", ListBytes().u64(1).i64(1).u64(4).bytes + "//a",
         pre + "record 0, field `arc_file`: length 4 runs past the end of the data"},
        {"huge cli length", ListBytes().u64(1).i64(1).text("//a").u64(~0ull).bytes,
         pre + "record 0, field `cli_file`: length 18446744073709551615 runs past the end of the data"},
        {"cut cli length", ListBytes().u64(1).i64(1).text("//a").bytes + "\x04\x00",
         pre + "record 0, field `cli_file`: unexpected end of data"},
        {"arc not utf-8", ListBytes().u64(1).i64(1).text("//\xC3(").bytes,
         pre + "record 0, field `arc_file`: text is not valid UTF-8"},
        {"cli surrogate", ListBytes().u64(1).i64(1).text("//a").text("/\xED\xA0\x80").bytes,
         pre + "record 0, field `cli_file`: text is not valid UTF-8"},
        {"cli overlong", ListBytes().u64(1).i64(1).text("//a").text("/\xC0\xAF").bytes,
         pre + "record 0, field `cli_file`: text is not valid UTF-8"},
        {"version tag 2", head().tag(2).bytes, pre + "record 0, field `version`: invalid tag 2"},
        {"version value cut", head().tag(1).bytes + "\x01", pre + "record 0, field `version`: unexpected end of data"},
        {"mod time tag 255", head().tag(0).tag(255).bytes, pre + "record 0, field `local_mod_time`: invalid tag 255"},
        {"size outer tag 2", head().tag(0).tag(0).tag(2).bytes, pre + "record 0, field `size`: invalid tag 2"},
        {"size inner tag 3", head().tag(0).tag(0).tag(1).tag(3).bytes, pre + "record 0, field `size`: invalid tag 3"},
        {"hash missing", head().tag(0).tag(0).tag(0).bytes, pre + "record 0, field `hash`: unexpected end of data"},
        {"hash outer tag 7", head().tag(0).tag(0).tag(0).tag(7).bytes, pre + "record 0, field `hash`: invalid tag 7"},
        {"hash inner tag 2", head().tag(0).tag(0).tag(0).tag(1).tag(2).bytes, pre + "record 0, field `hash`: invalid tag 2"},
        {"hash length past end", head().tag(0).tag(0).tag(0).tag(1).tag(1).u64(10).bytes + "abc",
         pre + "record 0, field `hash`: length 10 runs past the end of the data"},
        {"hash not utf-8", head().tag(0).tag(0).tag(0).tag(1).tag(1).text("\xFF").bytes,
         pre + "record 0, field `hash`: text is not valid UTF-8"},
    };
    for (const Case& c : cases) {
        // decode_sync_files works on the raw bytes, with no base64 step.
        auto files = kxproto::decode_sync_files(c.bytes);
        ASSERT_FALSE(files) << c.name;
        EXPECT_EQ(files.error(), c.error) << c.name;
    }
}

TEST(SyncList, HugeCountWithoutRecordsFailsWithoutAllocating) {
    // A count of 2^64-1 with no records still ends with the end-of-data fault at record 0, so the
    // declared count is not taken at its word.
    auto files = kxproto::decode_sync_files(ListBytes().u64(~0ull).bytes);
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error(), "invalid sync file list: record 0, field `file_id`: unexpected end of data");
}

TEST(SyncList, Base64) {
    struct Case {
        std::string text;
        std::optional<std::string> bytes;  // nullopt: the error below
        std::string error;
    };
    // Input length must be a multiple of 4; a trailing newline is not skipped. A bad character is
    // reported by its code and zero-based offset. Padding is taken only at the very end, so
    // "QQ==QQ==" fails at its first padding character.
    const Case cases[] = {
        {"", "", ""},
        {"QQ==", "A", ""},
        {"QUI=", "AB", ""},
        {"QUJD", "ABC", ""},
        {"+/+/", "\xFB\xFF\xBF", ""},
        {"QUJ", std::nullopt, "invalid input length 3"},
        {"QU!D", std::nullopt, "invalid symbol 33 at offset 2"},
        {"Q=JD", std::nullopt, "invalid symbol 61 at offset 1"},
        {"QQ==QQ==", std::nullopt, "invalid symbol 61 at offset 2"},
        {"QR==", std::nullopt, "invalid symbol 82 at offset 1"},  // non-zero leftover bits
        {"QUJD\n", std::nullopt, "invalid input length 5"},
    };
    for (const Case& c : cases) {
        auto out = kxlib::decode_base64(c.text);
        if (c.bytes) {
            ASSERT_TRUE(out) << c.text << ": " << out.error();
            EXPECT_EQ(*out, *c.bytes) << c.text;
        } else {
            ASSERT_FALSE(out) << c.text;
            EXPECT_EQ(out.error(), c.error) << c.text;
        }
    }
    // parse_sync_list wraps the base64 error in its own prefix.
    auto listed = kxclib::parse_sync_list("QU!D");
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), "failed to decode syn file list bytes, err: invalid symbol 33 at offset 2");
}

TEST(SyncLocal, SkipDecisionFromModificationTime) {
    using kxlib::platform::FileInfo;
    using kxlib::platform::FileKind;
    FileInfo file{FileKind::File, 10, 5000, true};
    kxlib::Result<FileInfo> missing = kxlib::fail("No such file or directory (os error 2)");
    struct Case {
        kxlib::Result<FileInfo> local;
        std::optional<std::int64_t> remembered;
        bool skip;
        std::string_view warning;
    };
    // A missing local file is never skipped, whatever is remembered. An existing file is
    // downloaded over only when its time equals the remembered one (5000 here). A different time,
    // or no remembered time, skips it with a warning.
    const Case cases[] = {
        {missing, std::nullopt, false, ""},
        {missing, 5000, false, ""},
        {file, 5000, false, ""},
        {file, 4999, true, " -- local file has been modified, ignore"},
        {file, std::nullopt, true, " -- different local file exists, ignore"},
    };
    for (const Case& c : cases) {
        auto d = kxclib::decide_skip(c.local, c.remembered);
        EXPECT_EQ(d.skip, c.skip);
        EXPECT_EQ(d.warning, c.warning);
        // seen.exists mirrors whether file info was obtained at all.
        EXPECT_EQ(d.seen.exists, c.local.has_value());
    }
}

TEST(SyncLocal, ClientPathsWithParentComponentsAreRefused) {
    // ".." is refused only as a whole component; names that merely contain dots, and empty
    // components as in "//", pass.
    for (std::string_view ok : {"/ws/a.c", "/ws/a..c", "/ws/..a/b", "/ws/.../x", "/ws/.hidden", "/ws/a./b", "/ws//a"})
        EXPECT_TRUE(kxclib::check_client_path(ok)) << ok;
    // A backslash splits components for this check on every platform, so "/ws/..\\x" is refused
    // everywhere.
    for (std::string_view bad : {"..", "../x", "/ws/../etc/passwd", "/ws/a/..", "C:\\ws\\..\\x", "/ws/..\\x"}) {
        auto r = kxclib::check_client_path(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), std::string(bad) + " -- client path contains a \"..\" component, refused");
    }
}

TEST(SyncLocal, ClientPathsMustBeAbsoluteAndNormal) {
    struct Case {
        std::string_view path, reason;
    };
    // Component checks come before the absolute check: ".\\a" reports ".", and "/ws/./../a"
    // reports ".." rather than ".". A leading space or backslash counts as surrounding.
    const Case cases[] = {
        {"ws/a.c", "is not absolute"},
        {"", "is not absolute"},
        {" //p/x", "has surrounding white space or backslashes"},
        {"/ws/a.c ", "has surrounding white space or backslashes"},
        {"\\ws\\a.c", "has surrounding white space or backslashes"},
        {"/ws/./a.c", "contains a \".\" component"},
        {"/ws/a/.", "contains a \".\" component"},
        {".\\a", "contains a \".\" component"},
        {"/ws/./../a", "contains a \"..\" component"},
    };
    for (const Case& c : cases) {
        auto r = kxclib::check_client_path(c.path);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error(), std::string(c.path) + " -- client path " + std::string(c.reason) + ", refused");
    }
}

// On Windows "\\" separates components: a path from a drive letter names the
// same file with it. Any other path with a backslash (a share, or an archive
// path the mapping did not translate) is refused there as on POSIX.
TEST(SyncLocal, BackslashesAreTakenOnlyInWindowsDrivePaths) {
    // A backslash separator marks a Windows build.
    const bool windows = kxlib::platform::is_path_separator('\\');
    const std::pair<std::string_view, bool> cases[] = {
        {"C:\\ws\\a.c", true}, {"c:/ws\\a.c", true}, {"C:/ws/a.c", true},
        {"\\\\p\\x.c", false}, {"//p\\x.c", false}, {"\\ws\\a.c", false},
    };
    // On other systems every case here is refused.
    for (const auto& [path, taken_on_windows] : cases)
        EXPECT_EQ(static_cast<bool>(kxclib::check_client_path(path)), windows && taken_on_windows) << path;
}

}  // namespace

namespace {

TEST(SyncList, EncoderWritesWhatTheDecoderReads) {
    std::vector<kxproto::SyncFile> files(3);
    // Fields in declaration order; a 132-character hash exercises a longer text than the other
    // tests.
    files[0] = {7, "//depot/a.c", "/ws/a.c", 3, 1700000000123, 42, std::string(132, 'a')};
    files[1] = {-2, "//depot/\xC3\xA9.txt", "/ws/\xC3\xA9.txt", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    files[2] = {9, "//d/x", "/ws/x", 1, 5, std::nullopt, std::nullopt};
    std::string bytes = kxproto::encode_sync_files(files);
    // The count leads as eight little-endian bytes: 3 followed by seven zeros.
    ASSERT_EQ(bytes.substr(0, 8), std::string("\x03\0\0\0\0\0\0\0", 8));
    auto decoded = kxclib::parse_sync_list(kxlib::encode_base64(bytes));
    ASSERT_TRUE(decoded) << decoded.error();
    ASSERT_EQ(decoded->size(), 3u);
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& a = files[i];
        const auto& b = (*decoded)[i];
        // std::tie compares all seven fields at once, including which optionals are absent.
        EXPECT_EQ(std::tie(a.file_id, a.arc_file, a.cli_file, a.version, a.local_mod_time, a.size, a.hash),
                  std::tie(b.file_id, b.arc_file, b.cli_file, b.version, b.local_mod_time, b.size, b.hash));
    }
}

// Everything the peer sent until it closed; the sender runs on its own thread
// so that no socket buffer has to hold it all.
std::string wire_of(const std::function<void(kxlib::Connection&)>& send) {
    // Both ends of a connected local socket pair: the sender writes on first, and this thread
    // reads second.
    auto pair = kxlib::platform::socket_pair();
    EXPECT_TRUE(pair) << pair.error();
    // The sender writes concurrently, and closing its end gives the reader an end of data.
    std::thread sender([&] {
        send(pair->first);
        pair->first.close();
    });
    std::string all;
    char c;
    while (pair->second.read_exact(&c, 1)) all.push_back(c);
    // Joined only after the read loop, since the sender can block until the reader empties the
    // socket.
    sender.join();
    return all;
}

TEST(SyncList, StreamedListIsTheWholeEnvelope) {
    // Lengths around the pieces the encoder cuts and the frames they travel in.
    for (std::size_t count : {0, 1, 2, 47, 3000}) {
        std::vector<kxproto::SyncFile> files;
        // Every fifth file has no hash, so records differ in length.
        for (std::size_t i = 0; i < count; ++i)
            files.push_back({static_cast<std::int64_t>(i), "//d/f" + std::to_string(i), "/ws/f" + std::to_string(i),
                             1, std::nullopt, 4096, i % 5 ? std::optional<std::string>(std::string(128, 'c'))
                                                        : std::nullopt});
        // The reference: the encoded list turned into base64 and sent as a single Recv envelope.
        std::string whole = wire_of([&](kxlib::Connection& c) {
            ASSERT_TRUE(kxproto::send_msg(c, kxproto::MsgKind::Recv,
                                          kxlib::encode_base64(kxproto::encode_sync_files(files))));
        });
        // send_sync_list must put the same bytes on the wire as the one-piece envelope.
        std::string streamed = wire_of([&](kxlib::Connection& c) { ASSERT_TRUE(kxproto::send_sync_list(c, files)); });
        EXPECT_EQ(streamed, whole) << count;
    }
}

TEST(SyncList, Base64EncodeTable) {
    for (auto [raw, text] : std::vector<std::pair<std::string, std::string>>{
             {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {std::string("\xff\xfe\x00", 3), "//4A"}}) {
        // Each pair is checked both ways: encode gives the text, and decode gives back the raw
        // bytes.
        EXPECT_EQ(kxlib::encode_base64(raw), text);
        EXPECT_EQ(kxlib::decode_base64(text).value(), raw);
    }
}

}  // namespace
