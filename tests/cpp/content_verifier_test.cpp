// The one check every content passes where it arrives or is read back: a
// table of streams against what they declare.
#include <gtest/gtest.h>

#include <zstd.h>

#include <optional>
#include <string>

#include "kxlib/content_verifier.h"
#include "kxlib/digest.h"

namespace {

using kxlib::ContentFault;

// Compresses at level 1 into a buffer of the worst-case bound, then shrinks the buffer to the size
// actually written.
std::string zstd(const std::string& plain) {
    std::string packed(ZSTD_compressBound(plain.size()), '\0');
    packed.resize(ZSTD_compress(packed.data(), packed.size(), plain.data(), plain.size(), 1));
    return packed;
}

// The object digest that a stream of this plain content should declare; the hasher is given the
// size up front.
std::string digest_of(const std::string& plain) {
    kxlib::ObjectHasher hasher(plain.size());
    hasher.update(plain.data(), plain.size());
    return hasher.text();
}

struct Case {
    const char* name;
    std::string stream;
    kxlib::ContentExpectation expect;
    std::optional<ContentFault> fault;  // nothing: the content passes
};

TEST(ContentVerifier, ChecksEveryStreamAgainstWhatItDeclares) {
    std::string plain;
    while (plain.size() < 300'000) plain += "line " + std::to_string(plain.size() % 7919) + " of a content\n";
    const std::string packed = zstd(plain);
    const std::string digest = digest_of(plain);
    std::string other = plain;
    // Flipping one bit of one byte keeps the size unchanged.
    other[1000] ^= 1;
    const std::string other_digest = digest_of(other);
    // The same size, one byte different: only the digest tells them apart.
    ASSERT_EQ(other_digest.substr(128), digest.substr(128));

    // Each case declares either a digest, which carries the size after its 128 hex digits, or a
    // size alone. Only frame_required = false lets an empty stream pass.
    const Case cases[] = {
        {"good object", packed, {.digest = digest}, std::nullopt},
        {"good object of two frames", zstd(plain.substr(0, 1000)) + zstd(plain.substr(1000)), {.digest = digest},
         std::nullopt},
        {"declared size only", packed, {.size = plain.size()}, std::nullopt},
        {"truncated frame", packed.substr(0, packed.size() - 5), {.digest = digest}, ContentFault::Incomplete},
        {"bad digest", packed, {.digest = other_digest}, ContentFault::WrongDigest},
        {"over the declared size", packed, {.size = plain.size() - 1}, ContentFault::TooLarge},
        {"under the declared size", packed, {.size = plain.size() + 1}, ContentFault::TooShort},
        {"not zstd", "this is not a zstd stream at all", {.digest = digest}, ContentFault::NotZstd},
        {"no bytes where a frame is required", "", {.digest = digest_of("")}, ContentFault::Incomplete},
        {"no bytes, an empty content", "", {.size = 0, .frame_required = false}, std::nullopt},
        {"empty content in a frame", zstd(""), {.digest = digest_of("")}, std::nullopt},
    };
    // Because one verifier is reused across cases, start() must clear whatever the previous stream
    // left behind.
    kxlib::ContentVerifier verifier;  // one for every stream, as downloads use it
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(verifier.start(c.expect));
        std::optional<ContentFault> found;
        // The stream is fed in 4093-byte pieces, and feeding stops at the first fault. finish() is
        // asked only when every piece was taken.
        for (std::size_t at = 0; at < c.stream.size() && !found; at += 4093) {
            auto taken = verifier.take(c.stream.data() + at, std::min<std::size_t>(4093, c.stream.size() - at));
            if (!taken) found = taken.error().fault;
        }
        if (!found)
            if (auto finished = verifier.finish(); !finished) found = finished.error().fault;
        EXPECT_EQ(found, c.fault);
    }
}

TEST(ContentVerifier, RefusesWhatIsNotAnObjectDigest) {
    kxlib::ContentVerifier verifier;
    const std::string hex(128, 'a');
    // Refused: too short, 128 hex digits with no size, a size of 01, upper-case hex, and a
    // non-digit in the size.
    for (const std::string& bad : {std::string("abc"), hex, hex + "01", std::string(128, 'A') + "1", hex + "1x"}) {
        auto started = verifier.start({.digest = bad});
        ASSERT_FALSE(started) << bad;
        EXPECT_EQ(started.error(), "invalid object digest: " + bad);
    }
    // The size is the decimal text after the first 128 characters.
    EXPECT_EQ(kxlib::object_digest_size(hex + "1234"), 1234u);
}

}  // namespace
