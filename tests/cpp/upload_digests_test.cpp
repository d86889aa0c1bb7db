#include <gtest/gtest.h>

#include "support/temp_dir.h"

#include <zstd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kxlib/digest.h"
#include "kxlib/upload_digests.h"

namespace {

namespace fs = std::filesystem;

// Past the size from which a second thread and a head start are used.
constexpr std::size_t file_size = 6 << 20;
// Several of zstd's jobs long.
constexpr std::size_t large_size = 24 << 20;

std::string text_of(std::size_t size) {
    std::string text;
    for (std::size_t line = 0; text.size() < size; ++line) text += "line " + std::to_string(line * 7919 % 100003) + " of the file\n";
    text.resize(size);
    return text;
}

std::string read_all(kxlib::FileCompressor& source) {
    std::string out;
    std::vector<char> buf(8192);
    for (;;) {
        auto n = source.read(buf.data(), buf.size());
        if (!n || *n == 0) return out;
        out.append(buf.data(), *n);
    }
}

std::string decompress(const std::string& frame) {
    std::string out(large_size + 1, '\0');
    std::size_t n = ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size());
    if (ZSTD_isError(n)) return ZSTD_getErrorName(n);
    out.resize(n);
    return out;
}

struct Case {
    const char* name;
    std::size_t hold_limit;
    bool head_start;
};

// Whatever the limit, the digests are those of the separate functions, and a
// content begun ahead and continued from the file is one zstd stream of the
// file whose raw digest is the content digest.
TEST(DigestForUpload, HeadStartContinuesIntoOneStream) {
    const kxtest::TempDir dir{"kx_upload_digests"};
    const std::string path = (dir / "big").string();
    const std::string original = text_of(file_size);
    std::ofstream(path, std::ios::binary) << original;
    const Case cases[] = {
        {"no head start", 0, false},
        {"stops after the first output", 1, true},
        {"stops part way", 64 << 10, true},
        {"holds the whole content", 64 << 20, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto digested = kxlib::digest_for_upload(path, c.hold_limit);
        ASSERT_TRUE(digested) << digested.error();
        EXPECT_EQ(digested->digests.object, *kxlib::object_digest(path));
        EXPECT_EQ(digested->digests.content, *kxlib::content_digest(path));
        ASSERT_EQ(digested->head_start.has_value(), c.head_start);
        if (!c.head_start) continue;
        kxlib::FileCompressor& source = *digested->head_start;
        ASSERT_TRUE(source.continue_from_file(path, digested->raw_so_far));
        EXPECT_TRUE(decompress(read_all(source)) == original);
        EXPECT_EQ(source.raw_digest(), digested->digests.content);
    }
}

// Bytes changed after the head start stopped are read from the file and so
// change the raw digest; a content held whole is the one digested. A small
// limit stops the head start part way: zstd's threads hold only a few jobs
// of input before their output must be taken.
TEST(DigestForUpload, EditsAfterTheHeadStartReachTheRawDigest) {
    const kxtest::TempDir dir{"kx_upload_digests"};
    const std::string path = (dir / "big").string();
    const std::string original = text_of(large_size);
    for (std::size_t hold_limit : {std::size_t{64 << 10}, std::size_t{64 << 20}}) {
        SCOPED_TRACE(hold_limit);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << original;
        auto digested = kxlib::digest_for_upload(path, hold_limit);
        ASSERT_TRUE(digested) << digested.error();
        kxlib::FileCompressor& source = *digested->head_start;
        const bool held_whole = source.raw_size() == large_size;
        if (hold_limit < large_size) EXPECT_FALSE(held_whole);
        std::string edited = original;
        edited.back() = '!';
        std::ofstream(path, std::ios::binary | std::ios::trunc) << edited;

        ASSERT_TRUE(source.continue_from_file(path, digested->raw_so_far));
        std::string sent = decompress(read_all(source));
        EXPECT_TRUE(sent == (held_whole ? original : edited));
        EXPECT_EQ(source.raw_digest() == digested->digests.content, held_whole);
    }
}

}  // namespace
