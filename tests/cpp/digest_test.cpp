/*
 * Tests kxlib's file digests on files written to a temporary directory. file_digest is checked for
 * each named method against fixed values, and content_digest for 64-byte BLAKE3 results.
 * object_digest and upload_digests must agree on a large file. Exact error texts are checked for
 * missing paths, folders, unknown methods, an embedded NUL, and a file whose reported size does
 * not match its bytes.
 */
#include <gtest/gtest.h>

#include "support/temp_dir.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "kxlib/digest.h"

namespace {

namespace fs = std::filesystem;

class DigestTest : public ::testing::Test {
protected:
    // Removes the whole directory after each test, with whatever files the test wrote.
    void TearDown() override { fs::remove_all(dir_); }

    std::string write_file(const std::string& name, const std::string& bytes) {
        std::string path = (dir_ / name).string();
        // The temporary stream is flushed and closed at the end of this statement, before the path
        // is returned for reading.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    kxtest::TempDir dir_{"kx_digest"};
};

constexpr const char* sha512_empty =
    "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
    "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e";

TEST(HexLower, TwoLowerCaseDigitsPerByteHighNibbleFirst) {
    EXPECT_EQ(kxlib::hex_lower("", 0), "");
    // Each byte becomes two lower-case digits with no separator: 0x00, 0x0f, 0xa5 and 0xff give
    // 00, 0f, a5 and ff.
    EXPECT_EQ(kxlib::hex_lower("\x00\x0f\xa5\xff", 4), "000fa5ff");
}

TEST_F(DigestTest, StandardVectors) {
    struct Case {
        const char* content;
        const char* method;
        std::string expected;
    };
    // Method names are matched exactly in lower case; "hash" gives a text that runs past the 128
    // hex digits of a SHA-512.
    const std::vector<Case> cases = {
        {"", "sha1", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"", "sha256", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"", "sha512", sha512_empty},
        // SHA-512 of "gq 0\0", then the size.
        {"", "hash",
         "0e595f8f43b8183052bc574b06fe8625b8b4f6454b6b354ed5f5a754d40f3293"
         "4f9fe09081f74ba1ddbba4daf561f6f7eafc3cc2e2cd05899419924745434da00"},
        {"abc", "sha1", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abc", "sha256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abc", "sha512",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
         "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        // SHA-512 of "gq 3\0abc", then the size.
        {"abc", "hash",
         "427db88049568f173c38c4fb7d22fc7147b0ca0c7189d9eea5a28f5276499717"
         "c5d446dac131d83863d3c7b63b6b912c04ea06b790c804759b3161be3fda89123"},
    };
    for (const Case& c : cases) {
        // Files are named f_ plus the content, so the empty and "abc" contents get the separate
        // files f_ and f_abc.
        std::string path = write_file(std::string("f_") + c.content, c.content);
        auto digest = kxlib::file_digest(path, c.method);
        ASSERT_TRUE(digest) << c.method << ": " << digest.error();
        EXPECT_EQ(*digest, c.expected) << c.method << " of \"" << c.content << "\"";
    }
}

TEST_F(DigestTest, ContentDigestIsSixtyFourBytesOfBlake3) {
    struct Case {
        std::string content;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"",
         "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"
         "e00f03e7b69af26b7faaf09fcd333050338ddfe085b8cc869ca98b206c08243a"},
        {"abc",
         "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85"
         "1fb250ae7393f5d02813b65d521a0d492d9ba09cf7ce7f4cffd900f23374bf0b"},
        // Wider than one read block: the first 64 characters are the
        // standard 32-byte BLAKE3 digest of the same input.
        {std::string(1000000, 'a'),
         "616f575a1b58d4c9797d4217b9730ae5e6eb319d76edef6549b46f4efe31ff8b"
         "7b5b4203a06b18dbf8fac912a577c4c47692a1535d83f99f199271e129cb0d6f"},
    };
    for (const Case& c : cases) {
        // Named by size: c0, c3 and c1000000.
        std::string path = write_file("c" + std::to_string(c.content.size()), c.content);
        auto digest = kxlib::content_digest(path);
        ASSERT_TRUE(digest) << digest.error();
        EXPECT_EQ(*digest, c.expected) << c.content.size() << " bytes";
    }
}

TEST_F(DigestTest, ObjectDigestOfALargeFileEndsInItsSize) {
    std::string path = write_file("big", std::string(1000000, 'a'));
    auto object = kxlib::object_digest(path);
    ASSERT_TRUE(object) << object.error();
    // The 135 characters are 128 hex digits followed by the seven digits of 1000000.
    EXPECT_EQ(object->size(), 135u);
    EXPECT_EQ(*object,
              "76d7d09c7da4ac1b5c2010e1d900fc0e335794f9097612a2f471845c59106fdc"
              "b06e5fad40a9d060a4b17c59e5aace98d64a19de533b3365666ca12901466822"
              "1000000");

    // upload_digests gives both digests from one call, and each must equal the result of its
    // separate function.
    auto both = kxlib::upload_digests(path);
    ASSERT_TRUE(both) << both.error();
    EXPECT_EQ(both->object, *object);
    EXPECT_EQ(both->content, *kxlib::content_digest(path));
}

TEST_F(DigestTest, FailuresNameTheirCause) {
    std::string file = write_file("f", "abc");
    std::string missing = (dir_ / "missing").string();
    std::string folder = dir_.string();
    // The kernel reports size 0 for this file yet yields bytes when it is read.
    std::string growing = "/proc/self/status";
    struct Case {
        std::string path;
        std::string method;
        std::string expected;
    };
    // Existence is checked before the method, so a missing path or a folder is reported even with
    // a bogus method. The method is then checked before any byte is read.
    const std::vector<Case> cases = {
        {missing, "sha256", missing + " doesn't exist"},
        {missing, "bogus", missing + " doesn't exist"},
        {"", "sha256", " doesn't exist"},
        {folder, "sha256", folder + " -- is not a file"},
        {folder, "bogus", folder + " -- is not a file"},
        {file, "SHA256", "unknown hash method"},
        {file, "sha-256", "unknown hash method"},
        {file, "", "unknown hash method"},
        // A NUL byte must not cut the path short to the existing file.
        {file + std::string("\0x", 2), "sha256", file + std::string("\0x", 2) + " doesn't exist"},
        {growing, "sha1", "failed to read all file's bytes"},
        {growing, "hash", "failed to read all file's bytes"},
    };
    for (const Case& c : cases) {
        auto digest = kxlib::file_digest(c.path, c.method);
        ASSERT_FALSE(digest) << c.path << " " << c.method;
        EXPECT_EQ(digest.error(), c.expected) << c.path << " " << c.method;
    }

    // content_digest reports the mismatch only as "failed", while upload_digests gives the full
    // text.
    auto content = kxlib::content_digest(growing);
    ASSERT_FALSE(content);
    EXPECT_EQ(content.error(), "failed");
    auto both = kxlib::upload_digests(growing);
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error(), "failed to read all file's bytes");

    // For a missing file, object_digest and content_digest pass on the system's own error text
    // rather than file_digest's "doesn't exist" message.
    for (auto result : {kxlib::object_digest(missing), kxlib::content_digest(missing)}) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "No such file or directory (os error 2)");
    }
}

}  // namespace
