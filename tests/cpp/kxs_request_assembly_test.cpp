// The event loop's request reading: byte by byte it takes in exactly one
// content, with recv_content's checks and texts, and only the memory it is
// granted; the budget that grants it keeps room for small requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>

#include "kxlib/digest.h"
#include "kxlib/network.h"
#include "kxproto/envelope.h"
#include "kxs/service/framed_reply.h"
#include "kxs/service/pending_budget.h"
#include "kxs/service/request_assembly.h"

namespace {

using kxs::service::PendingBudget;
using kxs::service::RequestAssembly;

// Writes v as eight big-endian bytes, most significant first: 258 becomes 00 00 00 00 00 00 01 02.
std::string u64_be(std::uint64_t v) {
    std::string out(8, '\0');
    for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<char>(v & 0xff);
    return out;
}

// A frame header is ten bytes: the mark (0 for message content; 1 is refused), the is_end flag,
// and the 64-bit size.
std::string header(std::uint8_t mark, std::uint8_t is_end, std::uint64_t size) {
    return std::string{static_cast<char>(mark), static_cast<char>(is_end)} + u64_be(size);
}

std::string digest_of(const std::string& bytes) {
    kxlib::ContentHasher hasher;
    hasher.update(bytes.data(), bytes.size());
    return hasher.text();
}

// Splits content into frames of at most frame_size bytes; empty content gives no data frames at
// all.
std::string data_frames(const std::string& content) {
    std::string wire;
    for (std::size_t at = 0; at < content.size(); at += kxlib::frame_size) {
        std::string part = content.substr(at, kxlib::frame_size);
        wire += header(0, 0, part.size()) + part;
    }
    return wire;
}

// The end frame has the digest text as its payload, with the digest's size in the header, followed
// by the total content length as eight more bytes.
std::string end_frame(const std::string& digest, std::uint64_t total) {
    return header(0, 1, digest.size()) + digest + u64_be(total);
}

std::string framed(const std::string& content) {
    return data_frames(content) + end_frame(digest_of(content), content.size());
}

struct Fed {
    std::size_t consumed = 0;  // bytes of the input taken
    kxlib::Status status;
};

// Feeds the wire bytes in pieces of at most `step`, granting every growth asked for.
Fed feed(RequestAssembly& request, const std::string& wire, std::size_t step, std::size_t* most_held = nullptr) {
    Fed fed;
    while (!request.whole() && fed.consumed < wire.size()) {
        // Asks for space before every read, because a request waiting for memory offers no space
        // until grow() runs.
        request.grow();
        auto space = request.space();
        EXPECT_FALSE(space.empty());
        // Takes the smallest of the step, the space offered and what is left. Wire bytes beyond
        // the offered space are never handed over, so the consumed count checks that reading stops
        // at the end frame.
        const std::size_t n = std::min({step, space.size(), wire.size() - fed.consumed});
        std::copy_n(wire.data() + fed.consumed, n, space.data());
        fed.consumed += n;
        if (most_held) *most_held = std::max(*most_held, request.held());
        fed.status = request.advance(n);
        if (!fed.status) break;
    }
    return fed;
}

TEST(RequestAssembly, TakesExactlyOneContentHoweverTheBytesArrive) {
    // Two bytes, then two full frames, then one more byte, so the content needs three data frames.
    const std::string content = "\x03\x12" + std::string(kxlib::frame_size * 2 + 1, 'j');
    const std::string next = framed("the next message");
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{100000}}) {
        RequestAssembly request(1 << 20);
        Fed fed = feed(request, framed(content) + next, step);
        ASSERT_TRUE(fed.status) << fed.status.error();
        ASSERT_TRUE(request.whole());
        EXPECT_EQ(fed.consumed, framed(content).size()) << "read past the end frame with steps of " << step;
        EXPECT_TRUE(request.space().empty());
        EXPECT_EQ(request.take(), content);
    }
}

TEST(RequestAssembly, EmptyContentAndEmptyDataFrames) {
    RequestAssembly empty(100);
    ASSERT_TRUE(feed(empty, framed(""), 3).status);
    EXPECT_TRUE(empty.whole());
    EXPECT_EQ(empty.take(), "");

    RequestAssembly zero_frames(100);
    // Zero-size data frames are accepted and add nothing; only the end frame finishes the content.
    const std::string wire = header(0, 0, 0) + header(0, 0, 2) + "ab" + header(0, 0, 0) + end_frame(digest_of("ab"), 2);
    ASSERT_TRUE(feed(zero_frames, wire, 1).status);
    EXPECT_EQ(zero_frames.take(), "ab");
}

TEST(RequestAssembly, FaultsAreThoseOfRecvContent) {
    const std::string body = "\x03\x12{}";
    auto upper = [](std::string text) {
        for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    };
    struct Case {
        const char* name;
        std::string wire;
        std::size_t limit;
        const char* text;
    };
    // The texts are recv_content's. The mark is checked before the size, and the size before
    // is_end, so a header with several faults reports the first. Exactly 64 bytes fit the limit
    // and one more is refused. The upper-cased digest fails, so digests are compared case for
    // case.
    const Case cases[] = {
        {"file mark", header(1, 0, 2) + "ab", 100, "content mark error."},
        {"mark before size", header(1, 2, 9000), 100, "content mark error."},
        {"size", header(0, 0, kxlib::frame_size + 1), 100, "invalid size."},
        {"size before is_end", header(0, 2, 9000), 100, "invalid size."},
        {"is_end", header(0, 2, 1), 100, "unknown is_end value."},
        {"limit", data_frames(std::string(64, 'x')) + header(0, 0, 1), 64,
         "message content exceeds the limit of 64 bytes, refused"},
        {"total", data_frames(body) + end_frame(digest_of(body), body.size() - 1), 100, "nonequal size."},
        {"digest case", data_frames(body) + end_frame(upper(digest_of(body)), body.size()), 100, "nonequal file hash."},
    };
    for (const Case& c : cases) {
        RequestAssembly request(c.limit);
        Fed fed = feed(request, c.wire, 5);
        ASSERT_FALSE(fed.status) << c.name;
        EXPECT_EQ(fed.status.error(), c.text) << c.name;
    }
    EXPECT_EQ(RequestAssembly::cut_short(), "failed to fill whole buffer");
}

TEST(RequestAssembly, HoldsOnlyTheMemoryItWasGranted) {
    RequestAssembly request(1 << 20);
    // Nothing is needed for a header, and nothing is read while growth is pending.
    EXPECT_EQ(request.growth_needed(), 0u);
    std::string wire = framed(std::string(100000, 'q'));
    // Only the ten-byte header goes in. After it, the request asks for memory before it offers
    // space for the frame's data.
    std::copy_n(wire.data(), 10, request.space().data());
    ASSERT_TRUE(request.advance(10));
    EXPECT_GT(request.growth_needed(), 0u);
    EXPECT_TRUE(request.space().empty());
    EXPECT_EQ(request.held(), 0u);

    RequestAssembly big(1 << 20);
    std::size_t most = 0;
    ASSERT_TRUE(feed(big, framed(std::string(1 << 20, 'q')), 1 << 16, &most).status);
    EXPECT_LE(most, (1u << 20) + kxlib::frame_size + 8) << "never more than the limit and one end frame";
}

TEST(RequestAssembly, ReadsTheRepliesTheLoopFrames) {
    // A long detail with quote marks, so the JSON escaping that framed_reply applies must survive
    // the assembly.
    const std::string detail = std::string(10000, 'e') + "\"quoted\"";
    RequestAssembly reply(1 << 20);
    ASSERT_TRUE(feed(reply, kxs::service::framed_reply(kxproto::MsgKind::Error, detail), 999).status);
    auto msg = kxproto::decode_json<kxproto::KxMsg>(reply.take());
    ASSERT_TRUE(msg) << msg.error();
    EXPECT_EQ(msg->mf, kxproto::MsgKind::Error);
    EXPECT_EQ(msg->detail, detail);
}

TEST(PendingBudget, CapsTheTotalAndKeepsAReserveForSmallRequests) {
    // Cap 100, requests up to 10 bytes are small, large memory stops 30 short of the cap.
    PendingBudget budget(100, 10, 30);
    EXPECT_TRUE(budget.take(0, 10));    // small: 10
    // take(held, more) asks for more bytes for a request that already holds held. A request's
    // bytes past the small size count as large, so 0 plus 60 is 10 small and 50 large. Later, 60
    // plus 30 would make 80 large against the 70 allowed.
    EXPECT_TRUE(budget.take(0, 60));    // large part 50
    EXPECT_FALSE(budget.take(60, 30));  // large would be 80 > 70
    EXPECT_TRUE(budget.take(60, 20));   // large 70
    EXPECT_FALSE(budget.take(80, 1));
    EXPECT_TRUE(budget.take(0, 10));    // small ones still fit: 100
    EXPECT_FALSE(budget.take(0, 1));    // the cap
    EXPECT_EQ(budget.used(), 100u);
    // give_back lowers the use to 20; peak still remembers the highest use, 100.
    budget.give_back(80);
    EXPECT_EQ(budget.used(), 20u);
    EXPECT_TRUE(budget.take(0, 80));    // large 70 again
    EXPECT_EQ(budget.peak(), 100u);
}

}  // namespace
