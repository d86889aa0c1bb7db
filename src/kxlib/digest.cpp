#include "kxlib/digest.h"

#include <blake3.h>

#include <openssl/evp.h>

#include <array>
#include <memory>

#include "kxlib/platform/file.h"
#include "kxlib/platform/platform.h"

namespace kxlib {

namespace {

// Reads of 64 KiB keep system calls few, give BLAKE3 wide SIMD spans and
// stay inside the L2 cache; larger buffers measured slower.
constexpr std::size_t read_block = 64 * 1024;

// One OpenSSL message digest computation.
class Sha {
public:
    explicit Sha(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), md, nullptr); }
    void update(const void* data, std::size_t size) { EVP_DigestUpdate(ctx_.get(), data, size); }
    std::string text() {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx_.get(), out, &len);
        return hex_lower(out, len);
    }

private:
    struct Free {
        void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// Reads the whole file through one buffer, handing every piece to feed;
// returns the number of bytes read.
template <class Feed>
Result<std::uint64_t> stream_file(platform::File& file, Feed&& feed) {
    std::unique_ptr<char[]> buf(new char[read_block]);
    std::uint64_t count = 0;
    for (;;) {
        std::size_t n = KX_TRY(file.read(buf.get(), read_block));
        if (n == 0) return count;
        feed(buf.get(), n);
        count += n;
    }
}

// The object header "gq SIZE\0".
std::string object_header(std::uint64_t size) {
    std::string header = "gq " + std::to_string(size);
    header.push_back('\0');
    return header;
}

Result<std::string> plain_digest(const std::string& path, const EVP_MD* md) {
    auto file = KX_TRY(platform::File::open_read(path));
    Sha sha(md);
    auto count = KX_TRY(stream_file(file, [&](const char* p, std::size_t n) { sha.update(p, n); }));
    auto size = KX_TRY(file.size());
    if (count != size) return fail("failed to read all file's bytes");
    return sha.text();
}

// The object digest, also feeding the file's bytes to a content hasher when one is given.
Result<std::string> object_digest_with(const std::string& path, ContentHasher* content) {
    auto file = KX_TRY(platform::File::open_read(path));
    auto size = KX_TRY(file.size());
    Sha sha(EVP_sha512());
    std::string header = object_header(size);
    sha.update(header.data(), header.size());
    auto count = KX_TRY(stream_file(file, [&](const char* p, std::size_t n) {
        sha.update(p, n);
        if (content) content->update(p, n);
    }));
    if (count != size) return fail("failed to read all file's bytes");
    return sha.text() + std::to_string(size);
}

}  // namespace

std::string hex_lower(const void* bytes, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    const auto* p = static_cast<const unsigned char*>(bytes);
    std::string text(size * 2, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        text[2 * i] = digits[p[i] >> 4];
        text[2 * i + 1] = digits[p[i] & 0x0f];
    }
    return text;
}

static_assert(sizeof(blake3_hasher) <= sizeof(ContentHasher) && alignof(blake3_hasher) <= 16);

ContentHasher::ContentHasher() { blake3_hasher_init(reinterpret_cast<blake3_hasher*>(state_)); }

void ContentHasher::update(const void* data, std::size_t size) {
    blake3_hasher_update(reinterpret_cast<blake3_hasher*>(state_), data, size);
}

std::string ContentHasher::text() const {
    std::array<unsigned char, 64> out;
    blake3_hasher_finalize(reinterpret_cast<const blake3_hasher*>(state_), out.data(), out.size());
    return hex_lower(out.data(), out.size());
}

Result<std::string> file_digest(const std::string& path, std::string_view method) {
    auto info = platform::file_info(path);
    if (!info) return fail(path + " doesn't exist");
    if (info->kind != platform::FileKind::File) return fail(path + " -- is not a file");
    if (method == "sha256") return plain_digest(path, EVP_sha256());
    if (method == "sha512") return plain_digest(path, EVP_sha512());
    if (method == "sha1") return plain_digest(path, EVP_sha1());
    if (method == "hash") return object_digest(path);
    return fail("unknown hash method");
}

Result<std::string> object_digest(const std::string& path) { return object_digest_with(path, nullptr); }

Result<std::string> content_digest(const std::string& path) {
    auto file = KX_TRY(platform::File::open_read(path));
    ContentHasher hasher;
    auto count = KX_TRY(stream_file(file, [&](const char* p, std::size_t n) { hasher.update(p, n); }));
    auto size = KX_TRY(file.size());
    if (count != size) return fail("failed");
    return hasher.text();
}

Result<UploadDigests> upload_digests(const std::string& path) {
    ContentHasher hasher;
    auto object = KX_TRY(object_digest_with(path, &hasher));
    return UploadDigests{std::move(object), hasher.text()};
}

}  // namespace kxlib
