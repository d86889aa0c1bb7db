/*
 * Checks the framed wire format used between peers, and the sources, sinks and address parsing
 * around it. Frames are built by hand with the helpers below: a 10-byte header (mark byte, is_end
 * byte, 8-byte big-endian size), then the payload. An end frame carries the content's digest text
 * and its 8-byte total. Tests write a wire image into one end of a socket pair, read it back from
 * the other end, and compare either bytes or error text. Longer cases run sender and receiver on
 * separate threads so neither stalls on a full socket buffer.
 */
#include <gtest/gtest.h>

#include "support/temp_dir.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <zstd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "kxlib/content_stream.h"
#include "kxlib/digest.h"
#include "kxlib/file_stream.h"
#include "kxlib/network.h"
#include "kxlib/platform/net.h"
#include "kxlib/text.h"

namespace {

using kxlib::Connection;

// Digest text for empty content, compared byte for byte against what send_content puts in the end
// frame.
constexpr const char* empty_digest =
    "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"
    "e00f03e7b69af26b7faaf09fcd333050338ddfe085b8cc869ca98b206c08243a";

// Big-endian encoding, filled from the last byte backwards; 0x0102 becomes six zero bytes, then
// 0x01, then 0x02.
std::string u64_be(std::uint64_t v) {
    std::string out(8, '\0');
    for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<char>(v & 0xff);
    return out;
}

// Ten bytes in all: mark, is_end, then the size. Tests pass is_end values above one to reach the
// receiver's error paths.
std::string header(std::uint8_t mark, std::uint8_t is_end, std::uint64_t size) {
    return std::string{static_cast<char>(mark), static_cast<char>(is_end)} + u64_be(size);
}

std::string data_frame(std::uint8_t mark, const std::string& payload) {
    return header(mark, 0, payload.size()) + payload;
}

std::string digest_of(const std::string& bytes) {
    kxlib::ContentHasher hasher;
    hasher.update(bytes.data(), bytes.size());
    return hasher.text();
}

// The header's size counts only the digest text; the 8-byte total follows the digest and is not
// counted in it.
std::string end_frame(std::uint8_t mark, const std::string& digest, std::uint64_t total) {
    return header(mark, 1, digest.size()) + digest + u64_be(total);
}

// Cuts content into frames of frame_size bytes, with only the last one possibly short, then
// appends the end frame. Empty content skips the loop and gives the end frame alone.
std::string framed(std::uint8_t mark, const std::string& content) {
    std::string wire;
    for (std::size_t at = 0; at < content.size(); at += kxlib::frame_size)
        wire += data_frame(mark, content.substr(at, kxlib::frame_size));
    return wire + end_frame(mark, digest_of(content), content.size());
}

struct Pair {
    Connection a, b;
};

// Both ends of a connected local socket pair; what is written to one can be read from the other.
Pair make_pair() {
    auto pair = kxlib::platform::socket_pair();
    EXPECT_TRUE(pair) << pair.error();
    return {std::move(pair->first), std::move(pair->second)};
}

// Everything the peer sends until it closes.
std::string drain(Connection& conn) {
    // Reads one byte at a time until read_exact fails, which is how a closed peer shows up here,
    // so the result is everything written before the close.
    std::string all;
    char c;
    while (conn.read_exact(&c, 1)) all.push_back(c);
    return all;
}

// Collects every write in order and never fails.
class MemorySink : public kxlib::ByteSink {
public:
    kxlib::Status write(const char* data, std::size_t size) override {
        bytes.append(data, size);
        return {};
    }
    std::string bytes;
};

class MemorySource : public kxlib::ByteSource {
public:
    explicit MemorySource(std::string bytes) : bytes_(std::move(bytes)) {}
    // Hands out at most cap bytes per call and returns 0 once everything has been read, which is
    // the end-of-source signal.
    kxlib::Result<std::size_t> read(char* buf, std::size_t cap) override {
        std::size_t n = std::min(cap, bytes_.size() - at_);
        std::copy_n(bytes_.data() + at_, n, buf);
        at_ += n;
        return n;
    }

private:
    std::string bytes_;
    std::size_t at_ = 0;
};

// Sizes of the data frames in a well-formed wire image, and the end frame's total.
std::pair<std::vector<std::size_t>, std::uint64_t> frame_sizes(const std::string& wire) {
    std::vector<std::size_t> sizes;
    std::size_t at = 0;
    auto be = [&](std::size_t pos) {
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(wire[pos + i]);
        return v;
    };
    while (wire[at + 1] == 0) {
        std::size_t size = be(at + 2);
        sizes.push_back(size);
        at += 10 + size;
    }
    std::size_t digest = be(at + 2);
    EXPECT_EQ(at + 10 + digest + 8, wire.size());
    return {sizes, be(at + 10 + digest)};
}

TEST(Framing, EmptyContentIsTheEndFrameAlone) {
    auto [a, b] = make_pair();
    ASSERT_TRUE(kxlib::send_content(a, ""));
    a.close();
    // The header reads mark 0, is_end 1, and a digest size of 0x80 (128 bytes). The digest
    // follows, and the total is eight zero bytes.
    std::string expected("\x00\x01\x00\x00\x00\x00\x00\x00\x00\x80", 10);
    expected += empty_digest;
    expected += std::string(8, '\0');
    EXPECT_EQ(drain(b), expected);
}

TEST(Framing, ContentsAreCutIntoFullFramesAndRoundTrip) {
    struct Case {
        std::size_t length;
        std::vector<std::size_t> frames;
    };
    // The cases sit on the edges of a full frame: one short frame, exactly one full frame, and one
    // byte over, which spills into a second frame of 1 byte. frame_size is taken to be 8192.
    for (const Case& c : {Case{3, {3}}, Case{8192, {8192}}, Case{8193, {8192, 1}}}) {
        std::string content(c.length, '\0');
        // A pattern rather than zeros, so a frame that was dropped, repeated or reordered would
        // change the bytes.
        for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + 1);
        auto [a, b] = make_pair();
        ASSERT_TRUE(kxlib::send_content(a, content));
        a.close();
        std::string wire = drain(b);
        EXPECT_EQ(wire, framed(0, content)) << c.length;
        auto [sizes, total] = frame_sizes(wire);
        EXPECT_EQ(sizes, c.frames);
        EXPECT_EQ(total, c.length);

        // The same wire replayed through a fresh pair checks that the receiver accepts exactly
        // what the sender produced.
        auto [x, y] = make_pair();
        ASSERT_TRUE(x.write_all(wire.data(), wire.size()));
        auto back = kxlib::recv_content(y);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, content);
    }
}

TEST(Framing, StreamedContentsAreFramedAsWholeOnes) {
    // Lengths run from none to several frames plus a remainder, so the streamed frames have to
    // come out in full frame_size pieces whatever sizes the appends had.
    for (std::size_t length : {0, 3, 8192, 8193, 3 * 8192 + 5}) {
        std::string content(length, '\0');
        for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 + 5);
        auto [a, b] = make_pair();
        kxlib::MessageStream message(a);
        // Pieces of uneven sizes, some across frame boundaries.
        for (std::size_t at = 0, piece = 1; at < content.size(); at += piece, piece = piece * 3 % 9001 + 1)
            ASSERT_TRUE(message.append(std::string_view(content).substr(at, piece)));
        ASSERT_TRUE(message.finish());
        // A message and a file content gathered into one write.
        kxlib::FrameOut out(a);
        kxlib::ContentStream head(out);
        ASSERT_TRUE(head.append("{}"));
        ASSERT_TRUE(head.finish());
        MemorySource source(content);
        kxlib::ContentStream file(out, kxlib::file_mark);
        ASSERT_TRUE(file.append_all(source));
        ASSERT_TRUE(file.finish());
        ASSERT_TRUE(out.flush());
        a.close();
        EXPECT_EQ(drain(b), framed(0, content) + framed(0, "{}") + framed(kxlib::file_mark, content)) << length;
    }
}

struct DecodeCase {
    const char* name;
    std::string wire;
    std::string expected;  // error text, or "=" + content for success
};

// Malformed and edge-case wire images, framed with the given mark.
std::vector<DecodeCase> decode_cases(std::uint8_t m) {
    // The cases are built per mark, so the same checks cover the message path and the file path. m
    // ^ 1 gives the other mark of the two used here.
    const std::string abc_end = end_frame(m, digest_of("abc"), 3);
    std::string upper = digest_of("abc");
    // Upper-casing the digest text checks that the receiver compares digests exactly rather than
    // ignoring case.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    std::string full(8192, 'z');
    std::uint8_t other = m ^ 1;
    // Each case's expected text fixes an order of checks. The mark is tested first, then the size
    // limit (before is_end and before any payload is read), then is_end. The total is tested
    // before the digest. A stream cut short anywhere is reported as an incomplete read.
    return {
        {"wrong mark checked before is_end", header(other, 2, 3) + "abc", "content mark error."},
        {"size checked before is_end", header(m, 2, 9000), "invalid size."},
        {"size 8193 rejected before its payload", header(m, 0, 8193), "invalid size."},
        {"is_end above one", header(m, 2, 3) + "abc", "unknown is_end value."},
        {"size 8192 accepted", framed(m, full), "=" + full},
        {"empty data frame accepted", header(m, 0, 0) + data_frame(m, "abc") + abc_end, "=abc"},
        {"total one short", data_frame(m, "abc") + end_frame(m, digest_of("abc"), 2), "nonequal size."},
        {"total checked before digest", data_frame(m, "abc") + end_frame(m, "x", 4), "nonequal size."},
        {"upper-case digest", data_frame(m, "abc") + end_frame(m, upper, 3), "nonequal file hash."},
        {"digest of other bytes", data_frame(m, "abd") + abc_end, "nonequal file hash."},
        {"short digest text", data_frame(m, "abc") + end_frame(m, digest_of("abc").substr(0, 64), 3),
         "nonequal file hash."},
        {"stream ends inside a header", header(m, 0, 3).substr(0, 3), "failed to fill whole buffer"},
        {"stream ends inside a payload", header(m, 0, 5) + "ab", "failed to fill whole buffer"},
        {"stream ends before the end frame", data_frame(m, "abc"), "failed to fill whole buffer"},
        {"stream ends inside the total", data_frame(m, "abc") + abc_end.substr(0, abc_end.size() - 1),
         "failed to fill whole buffer"},
    };
}

TEST(Framing, ReceiverChecksEveryFrame) {
    for (std::uint8_t mark : {kxlib::message_mark, kxlib::file_mark}) {
        for (const DecodeCase& c : decode_cases(mark)) {
            auto [a, b] = make_pair();
            ASSERT_TRUE(a.write_all(c.wire.data(), c.wire.size()));
            a.close();
            std::string got;
            // File-marked wires go through recv_file into a sink, and message-marked ones through
            // recv_content. Success is written as "=" plus the bytes, so it can never be confused
            // with an error string.
            if (mark == kxlib::file_mark) {
                MemorySink sink;
                auto status = kxlib::recv_file(b, sink);
                got = status ? "=" + sink.bytes : status.error();
            } else {
                auto content = kxlib::recv_content(b);
                got = content ? "=" + *content : content.error();
            }
            EXPECT_EQ(got, c.expected) << c.name << " (mark " << int(mark) << ")";
        }
    }
}

TEST(Framing, ContentsFollowingEachOtherAreKeptApart) {
    // All three arrive in one piece, so reading the first takes in the others too.
    std::string big(20000, 'b');
    std::string wire = framed(0, "first") + framed(1, big) + framed(0, "third");
    auto [a, b] = make_pair();
    ASSERT_TRUE(a.write_all(wire.data(), wire.size()));
    auto first = kxlib::recv_content(b);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, "first");
    MemorySink sink;
    ASSERT_TRUE(kxlib::recv_file(b, sink));
    EXPECT_EQ(sink.bytes, big);
    auto third = kxlib::recv_text(b);
    ASSERT_TRUE(third) << third.error();
    EXPECT_EQ(*third, "third");

    // A reply written on a duplicate handle reaches the peer while this one reads.
    auto writer = b.duplicate();
    ASSERT_TRUE(writer) << writer.error();
    ASSERT_TRUE(kxlib::send_content(*writer, "reply"));
    auto reply = kxlib::recv_content(a);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, "reply");
}

// A file-marked content offered to recv_content fails at once, and so does a message-marked one
// offered to recv_file.
TEST(Framing, MarksMustMatchTheReceiver) {
    auto [a, b] = make_pair();
    std::string file_content = framed(1, "abc");
    ASSERT_TRUE(a.write_all(file_content.data(), file_content.size()));
    auto content = kxlib::recv_content(b);
    ASSERT_FALSE(content);
    EXPECT_EQ(content.error(), "content mark error.");

    auto [x, y] = make_pair();
    ASSERT_TRUE(kxlib::send_content(x, "abc"));
    MemorySink sink;
    auto status = kxlib::recv_file(y, sink);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "content mark error.");
}

TEST(Framing, FileContentsStreamThroughSourceAndSink) {
    std::string content(100000, '\0');
    // Multiplying by 2654435761 and shifting spreads the bits, so neighbouring bytes differ.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
    auto [a, b] = make_pair();
    MemorySource source(content);
    // The sender runs on its own thread because 100000 bytes can exceed what the socket pair
    // buffers; sending from this thread before receiving could block.
    std::thread sender([&] { ASSERT_TRUE(kxlib::send_file(a, source)); });
    MemorySink sink;
    auto status = kxlib::recv_file(b, sink);
    sender.join();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(sink.bytes, content);
}

// Contents longer than one hashing span go through the two-thread pipeline:
// the bytes on the wire and the faults must be those of one thread.
constexpr std::size_t pipeline_length = 3 * 256 * 1024 + 5000;

// The same spreading pattern as above, shifted by 11 instead of 13.
std::string patterned(std::size_t length) {
    std::string content(length, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761u) >> 11);
    return content;
}

// Reads of uneven sizes (each frame is one read); fails at byte fail_at, or never ends.
class ScriptedSource : public kxlib::ByteSource {
public:
    ScriptedSource(std::string bytes, std::size_t fail_at, bool endless = false)
        : bytes_(std::move(bytes)), fail_at_(fail_at), endless_(endless) {}
    // Each read returns 1000 + (k mod 7) * 1200 bytes, so 1000, 2200, 3400 and so on up to 8200,
    // cut down by cap. It never returns more than fail_at - at_, so the read that reaches fail_at
    // is short and only the next read fails. The error text names the offset. An endless source
    // wraps around its bytes (or emits 'e' when it has none) and never returns 0.
    kxlib::Result<std::size_t> read(char* buf, std::size_t cap) override {
        if (at_ >= fail_at_) return kxlib::fail("read failed at " + std::to_string(at_));
        std::size_t n = std::min({cap, std::size_t{1000} + (reads_++ % 7) * 1200, fail_at_ - at_});
        if (!endless_) n = std::min(n, bytes_.size() - at_);
        for (std::size_t i = 0; i < n; ++i) buf[i] = bytes_.empty() ? 'e' : bytes_[(at_ + i) % bytes_.size()];
        at_ += n;
        return n;
    }

private:
    std::string bytes_;
    std::size_t fail_at_;
    bool endless_;
    std::size_t at_ = 0;
    std::size_t reads_ = 0;
};

// The wire of content as one thread sends it from a ScriptedSource.
std::string scripted_wire(const std::string& content) {
    // SIZE_MAX as fail_at means the source never fails.
    ScriptedSource source(content, SIZE_MAX);
    std::string wire;
    char buf[kxlib::frame_size];
    while (std::size_t n = *source.read(buf, sizeof buf)) wire += data_frame(1, std::string(buf, n));
    return wire + end_frame(1, digest_of(content), content.size());
}

TEST(Framing, OverlappedSendKeepsTheBytesAndItsFaults) {
    const std::string content = patterned(pipeline_length);
    {
        auto [a, b] = make_pair();
        ScriptedSource source(content, SIZE_MAX);
        std::string wire;
        std::thread reader([&] { wire = drain(b); });
        // The wire has to match scripted_wire exactly, so the overlapped pipeline keeps every
        // read's boundaries and their order.
        ASSERT_TRUE(kxlib::send_file(a, source));
        a.close();
        reader.join();
        EXPECT_EQ(wire, scripted_wire(content));
    }
    {  // a read failing in the reader thread, two spans in
        auto [a, b] = make_pair();
        // 600000 bytes is past two hashing spans (262144 bytes each) of the 791432-byte content,
        // so the failure comes up in the reading thread and must still be what send_file returns.
        ScriptedSource source(content, 600000);
        std::thread reader([&] { drain(b); });
        auto sent = kxlib::send_file(a, source);
        a.close();
        reader.join();
        ASSERT_FALSE(sent);
        // rfind at position 0 is a prefix test; the offset that follows depends on how the reads
        // fell.
        EXPECT_EQ(sent.error().rfind("read failed at ", 0), 0u) << sent.error();
    }
    {  // the peer goes away while an endless source is still being read
        auto [a, b] = make_pair();
        ScriptedSource source(content, SIZE_MAX, true);
        // The peer takes 600000 bytes and then closes. Because the source never ends, send_file
        // only stops when a write to the closed peer fails.
        std::thread closer([&] {
            char head[600000];
            (void)b.read_exact(head, sizeof head);
            b.close();
        });
        auto sent = kxlib::send_file(a, source);
        closer.join();
        EXPECT_FALSE(sent);
    }
}

// A sink that fails once it has taken fail_at bytes.
class FailingSink : public kxlib::ByteSink {
public:
    explicit FailingSink(std::size_t fail_at) : fail_at_(fail_at) {}
    // Refuses any write that would take the total past fail_at and keeps nothing of it, so bytes
    // always holds whole writes.
    kxlib::Status write(const char* data, std::size_t size) override {
        if (bytes.size() + size > fail_at_) return kxlib::fail("sink failed");
        bytes.append(data, size);
        return {};
    }
    std::string bytes;

private:
    std::size_t fail_at_;
};

TEST(Framing, OverlappedReceiveReportsTheFirstFault) {
    const std::string content = patterned(pipeline_length);
    const std::string good = framed(1, content);
    std::string corrupt = good;
    // Every full frame is 8202 bytes on the wire (10 + 8192), so this index is the mark byte of
    // frame 70 counting from 0. Zero is not the file mark, and the 70 frames before it reach the
    // sink: 573440 bytes.
    corrupt[(kxlib::frame_size + 10) * 70] = 0;  // the mark of frame 70, past the first span
    std::string wrong_digest = good;
    // The end frame closes with the 8-byte total, so 20 bytes from the end is inside the digest
    // text. The content itself arrives whole, and only the final check fails.
    wrong_digest[good.size() - 20] ^= 1;
    struct Case {
        const char* name;
        const std::string* wire;
        std::size_t sink_fails_at;
        std::string expected;        // error text, or "=" for the whole content
        std::size_t bytes_in_sink;   // what the sink holds afterwards
    };
    // The sink sizes show writes of one frame each. 499712 is 61 × 8192, the last whole frame
    // under 500000; 294912 is 36 frames and 98304 is 12. With a fail_at of 300000 the sink fails
    // at frame 36, which comes before corrupt frame 70, so the sink's error is the one reported.
    const Case cases[] = {
        {"whole", &good, SIZE_MAX, "=", content.size()},
        {"corrupt frame", &corrupt, SIZE_MAX, "content mark error.", 70 * kxlib::frame_size},
        {"wrong digest", &wrong_digest, SIZE_MAX, "nonequal file hash.", content.size()},
        {"sink fails in the writer thread", &good, 500000, "sink failed", 499712},
        {"sink fault before a later corrupt frame", &corrupt, 300000, "sink failed", 294912},
        {"sink fails in the first span", &corrupt, 100000, "sink failed", 98304},
    };
    for (const Case& c : cases) {
        auto [a, b] = make_pair();
        // The writer may still be blocked in write_all when recv_file gives up early. Closing b
        // afterwards makes that write fail, so the join below can return.
        std::thread writer([&] {
            (void)a.write_all(c.wire->data(), c.wire->size());
            a.close();
        });
        FailingSink sink(c.sink_fails_at);
        auto status = kxlib::recv_file(b, sink);
        b.close();
        writer.join();
        EXPECT_EQ(status ? "=" : status.error(), c.expected) << c.name;
        EXPECT_EQ(sink.bytes.size(), c.bytes_in_sink) << c.name;
        // Whatever the sink kept has to be a prefix of the content: nothing reordered, nothing
        // past the fault.
        EXPECT_EQ(sink.bytes, content.substr(0, sink.bytes.size())) << c.name;
    }
}

class FileStreamTest : public ::testing::Test {
protected:
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string path(const std::string& name) { return (dir_ / name).string(); }
    std::string write_file(const std::string& name, const std::string& bytes) {
        std::ofstream(path(name), std::ios::binary) << bytes;
        return path(name);
    }
    std::string read_file(const std::string& p) {
        std::ostringstream all;
        all << std::ifstream(p, std::ios::binary).rdbuf();
        return all.str();
    }

    kxtest::TempDir dir_{"kx_stream"};
};

TEST_F(FileStreamTest, FilesRoundTripCompressedThroughTheFraming) {
    std::mt19937_64 rng(7);
    std::string random(1 << 20, '\0');
    for (char& c : random) c = static_cast<char>(rng());
    std::string text;
    while (text.size() < 3'000'000) text += "line " + std::to_string(text.size() % 977) + " of a text file\n";
    // Cases cover empty, tiny, 1 MiB of random bytes that do not compress, and about 3 MB of
    // repetitive text that does.
    for (const std::string& content : {std::string(), std::string("abc"), random, text}) {
        std::string src = write_file("src", content);
        std::string dst = path("dst.kxt");
        // FileDecompressor::create refuses a path that already exists (see the "File exists" case
        // below), so each round removes dst first.
        std::filesystem::remove(dst);

        auto source = kxlib::FileCompressor::open(src, true);
        ASSERT_TRUE(source) << source.error();
        auto [a, b] = make_pair();
        std::thread sender([&] {
            ASSERT_TRUE(kxlib::send_file(a, *source));
            a.close();
        });
        auto sink = kxlib::FileDecompressor::create(dst);
        ASSERT_TRUE(sink) << sink.error();
        auto received = kxlib::recv_file(b, *sink);
        sender.join();
        ASSERT_TRUE(received) << received.error();
        auto finished = sink->finish();
        ASSERT_TRUE(finished) << content.size() << ": " << finished.error();
        EXPECT_EQ(read_file(dst), content) << content.size() << " bytes";
        // The compressor's raw size and digest describe the uncompressed file, not the compressed
        // bytes on the wire.
        EXPECT_EQ(source->raw_size(), content.size());
        EXPECT_EQ(source->raw_digest(), *kxlib::content_digest(src));
    }
}

TEST_F(FileStreamTest, CompressedStreamLeavesInFullFrames) {
    std::mt19937_64 rng(9);
    std::string random(100000, '\0');
    for (char& c : random) c = static_cast<char>(rng());
    auto source = kxlib::FileCompressor::open(write_file("src", random));
    ASSERT_TRUE(source) << source.error();
    auto [a, b] = make_pair();
    std::thread sender([&] {
        ASSERT_TRUE(kxlib::send_file(a, *source));
        a.close();
    });
    std::string wire = drain(b);
    sender.join();
    auto [sizes, total] = frame_sizes(wire);
    ASSERT_FALSE(sizes.empty());
    // Every frame except the last must be exactly frame_size, even though the compressor produces
    // output in its own chunk sizes.
    for (std::size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], kxlib::frame_size);
    std::string compressed;
    for (std::size_t at = 0, i = 0; i < sizes.size(); at += 10 + sizes[i], ++i)
        compressed += wire.substr(at + 10, sizes[i]);
    // The end frame's total counts compressed bytes, so it matches the payloads concatenated
    // rather than the original 100000.
    EXPECT_EQ(total, compressed.size());
    EXPECT_EQ(wire[0], 1);  // file mark
    std::string plain(random.size(), '\0');
    EXPECT_EQ(ZSTD_decompress(plain.data(), plain.size(), compressed.data(), compressed.size()), random.size());
    EXPECT_EQ(plain, random);
}

TEST_F(FileStreamTest, DecompressorRejectsBrokenStreams) {
    std::string content(200000, 'q');
    std::string zst(ZSTD_compressBound(content.size()), '\0');
    zst.resize(ZSTD_compress(zst.data(), zst.size(), content.data(), content.size(), 1));

    auto garbage = kxlib::FileDecompressor::create(path("garbage"));
    ASSERT_TRUE(garbage) << garbage.error();
    // Garbage is rejected on the first write, with the zstd library's error name passed through.
    auto written = garbage->write("not zstd", 8);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "Unknown frame descriptor");

    auto cut = kxlib::FileDecompressor::create(path("cut"));
    ASSERT_TRUE(cut) << cut.error();
    // Writes of a stream cut 3 bytes short all succeed; the missing end is only reported at
    // finish.
    ASSERT_TRUE(cut->write(zst.data(), zst.size() - 3));
    auto finished = cut->finish();
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error(), "incomplete frame");

    // No bytes at all make an empty file rather than an error.
    auto empty = kxlib::FileDecompressor::create(path("empty"));
    ASSERT_TRUE(empty) << empty.error();
    ASSERT_TRUE(empty->finish());
    EXPECT_EQ(read_file(path("empty")), "");

    // "cut" was created just above, so creating it again fails instead of overwriting it.
    auto taken = kxlib::FileDecompressor::create(path("cut"));
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), "File exists (os error 17)");
}

// Streams long enough to be written by a second thread keep the cap, the
// check of the last frame and what reaches the file on the way out.
TEST_F(FileStreamTest, LongStreamsKeepTheirCapAndTheirWrittenPrefix) {
    // About 3 MB of text that compresses well, long enough for decompression to be handed to a
    // second thread.
    std::string content;
    for (std::uint64_t i = 0; content.size() < 3'000'000; ++i)
        content += "entry " + std::to_string(i * 2654435761u % 1000003) + " of a long stream\n";
    std::string zst(ZSTD_compressBound(content.size()), '\0');
    zst.resize(ZSTD_compress(zst.data(), zst.size(), content.data(), content.size(), 1));
    auto feed = [&](kxlib::FileDecompressor& sink, std::size_t size) -> kxlib::Status {
        // 64 KiB pieces; KX_CHECK returns the first failing write's status, so feeding stops at
        // the first error.
        for (std::size_t at = 0; at < size; at += 65536) KX_CHECK(sink.write(zst.data() + at, std::min<std::size_t>(65536, size - at)));
        return {};
    };
    auto file = [&](const std::string& name) {
        auto created = kxlib::platform::File::create_new(path(name));
        EXPECT_TRUE(created) << created.error();
        return std::move(*created);
    };
    // The same sink is restarted for each stream, so the start after an abandon or a failed finish
    // has to leave no state behind.
    kxlib::FileDecompressor sink;  // one sink for every stream, as downloads use it

    // A cap of 2,000,000 output bytes with "too large" as the error for going over it.
    sink.start(file("capped"), 2'000'000, "too large");
    auto capped = feed(sink, zst.size());
    ASSERT_FALSE(capped);
    EXPECT_EQ(capped.error(), "too large");
    sink.abandon();
    // After abandon the file still holds what was written before the cap tripped: more than 1 MiB,
    // no more than the cap, and a prefix of the content.
    std::string kept = read_file(path("capped"));
    EXPECT_GT(kept.size(), 1u << 20);
    EXPECT_LE(kept.size(), 2'000'000u);
    EXPECT_EQ(kept, content.substr(0, kept.size()));

    sink.start(file("cut"));
    ASSERT_TRUE(feed(sink, zst.size() - 3));
    auto finished = sink.finish();
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error(), "incomplete frame");

    sink.start(file("whole"));
    ASSERT_TRUE(feed(sink, zst.size()));
    ASSERT_TRUE(sink.settle());
    ASSERT_TRUE(sink.finish());
    EXPECT_EQ(read_file(path("whole")), content);
    // The cut file is read only now, after the sink has moved on to other streams; its prefix has
    // to have reached the file by then.
    std::string cut = read_file(path("cut"));
    EXPECT_GT(cut.size(), 1u << 20);
    EXPECT_EQ(cut, content.substr(0, cut.size()));
}

TEST(Framing, TextMustBeUtf8) {
    struct Case {
        std::string bytes;
        std::string expected;  // error text, or "=" for success
    };
    // The cases cover an overlong form (C0 80), a surrogate (ED A0 80) and a code point above
    // U+10FFFF (F4 90…). Each is rejected with a length of 1 at its first bad byte. A sequence
    // broken by a later byte reports its valid prefix length, and one cut off by the end of the
    // stream is reported as incomplete.
    const std::vector<Case> cases = {
        {"plain \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "="},
        {"\xff", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
        {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"x\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 1"},
        {"a\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 1"},
        {"\xf0\x9f\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
        {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"ab\xe2\x82", "incomplete utf-8 byte sequence from index 2"},
        {"\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 0"},
        {"\xc3", "incomplete utf-8 byte sequence from index 0"},
    };
    for (const Case& c : cases) {
        auto [a, b] = make_pair();
        ASSERT_TRUE(kxlib::send_content(a, c.bytes));
        auto text = kxlib::recv_text(b);
        EXPECT_EQ(text ? "=" : text.error(), c.expected) << c.bytes;
        if (text) EXPECT_EQ(*text, c.bytes);
    }
}

TEST(Utf8Lossy, EachBrokenSequenceBecomesOneReplacementCharacter) {
    // EF BF BD is U+FFFD. C0 can never start a valid sequence, so "\xc0\x80" gives two
    // replacements. A truncated sequence at the end gives one.
    const std::pair<std::string, std::string> cases[] = {
        {"host-1", "host-1"},
        {"a\xff" "b", "a\xef\xbf\xbd" "b"},
        {"a\xe2\x82x", "a\xef\xbf\xbdx"},
        {"\xc0\x80", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"ok\xf0\x9f\x98", "ok\xef\xbf\xbd"},
        {"\xc3\xa9\x80", "\xc3\xa9\xef\xbf\xbd"},
    };
    for (const auto& [bytes, expected] : cases) EXPECT_EQ(kxlib::utf8_lossy(bytes), expected) << bytes;
}

TEST(Connect, AddressErrorsComeBeforeAnyTraffic) {
    struct Case {
        const char* address;
        const char* expected;
    };
    // These all fail while the address is parsed: a missing colon is an invalid socket address,
    // and an empty, out-of-range, negative or non-numeric port is an invalid port. A bracketed
    // IPv6 host without a port counts as a bad port.
    for (const Case& c : {Case{"localhost", "invalid socket address"}, Case{"", "invalid socket address"},
                          Case{"localhost:", "invalid port value"}, Case{"localhost:65536", "invalid port value"},
                          Case{"localhost:-1", "invalid port value"}, Case{"localhost:80x", "invalid port value"},
                          Case{"[::1]", "invalid port value"}, Case{"127.0.0.1:99999", "invalid port value"}}) {
        auto conn = kxlib::connect_server(c.address);
        ASSERT_FALSE(conn) << c.address;
        EXPECT_EQ(conn.error(), c.expected) << c.address;
    }
}

TEST(Connect, NamesThatResolveToNothing) {
    // No host at all, and names with a NUL byte that would otherwise be cut
    // short to another (reachable) name.
    for (std::string address : {std::string(":80"), std::string("localhost\0.example:80", 21),
                                std::string("127.0.0.1\0x:80", 14)}) {
        auto conn = kxlib::connect_server(address);
        ASSERT_FALSE(conn) << address;
        EXPECT_EQ(conn.error(), "could not resolve to any addresses") << address;
    }
}

TEST(Connect, ReachesAListenerByLiteralAndByName) {
    auto listener = kxlib::platform::Listener::loopback();
    ASSERT_TRUE(listener) << listener.error();
    std::string port = std::to_string(listener->port());
    for (std::string address : {"127.0.0.1:" + port, "localhost:" + port}) {
        auto conn = kxlib::connect_server(address);
        ASSERT_TRUE(conn) << address << ": " << conn.error();
        // accept comes after connect_server has returned, so the connection is already queued on
        // the listener by then.
        auto served = listener->accept();
        ASSERT_TRUE(served) << served.error();
        ASSERT_TRUE(kxlib::send_content(*conn, "ping"));
        auto got = kxlib::recv_text(*served);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, "ping");
    }
}

TEST(Connect, RefusedConnectionGivesTheSystemText) {
    std::uint16_t port;
    {
        auto listener = kxlib::platform::Listener::loopback();
        ASSERT_TRUE(listener) << listener.error();
        port = listener->port();
    }
    auto conn = kxlib::connect_server("127.0.0.1:" + std::to_string(port));
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error(), "Connection refused (os error 111)");
}

}  // namespace
