#pragma once
// Digests of local files, all as lower-case hexadecimal text, computed by
// streaming the file in constant memory.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kxlib/error.h"
#include "kxlib/platform/sha.h"

namespace kxlib {

std::string hex_lower(const void* bytes, std::size_t size);

// "sha1", "sha256", "sha512" or "hash" (the object digest); the checks and
// texts of the module function hash.
Result<std::string> file_digest(const std::string& path, std::string_view method);
// SHA-512 over "gq SIZE\0" and the file, followed by the decimal size.
Result<std::string> object_digest(const std::string& path);
// BLAKE3 with 64 bytes of extended output.
Result<std::string> content_digest(const std::string& path);

// The object digest fed piece by piece, for a file of a size known up front.
class ObjectHasher {
public:
    explicit ObjectHasher(std::uint64_t size);
    void update(const void* data, std::size_t size);
    // The digest text; the hasher is spent afterwards.
    std::string text();

private:
    platform::Sha sha_;
    std::uint64_t size_;
};

// The object digest and the content digest of one file from a single read
// of it. A size change while reading fails as object_digest does.
struct UploadDigests {
    std::string object;
    std::string content;
};
Result<UploadDigests> upload_digests(const std::string& path);

// BLAKE3 in its default mode, fed piece by piece; text() is the 64-byte
// extended output as 128 hexadecimal characters.
class ContentHasher {
public:
    ContentHasher();
    void update(const void* data, std::size_t size);
    std::string text() const;

private:
    // The BLAKE3 hasher state, kept here so that includers need no BLAKE3 header.
    alignas(16) unsigned char state_[1920];
};

}  // namespace kxlib
