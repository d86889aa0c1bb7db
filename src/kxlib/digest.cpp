#include "kxlib/digest.h"

#include <blake3.h>

#include <array>
#include <memory>

#include "kxlib/platform/file.h"
#include "kxlib/platform/platform.h"
#include "kxlib/platform/sha.h"

namespace kxlib {

namespace {

// Reads of 64 KiB keep system calls few, give BLAKE3 wide SIMD spans and
// stay inside the L2 cache; larger buffers measured slower.
constexpr std::size_t read_block = 64 * 1024;

// One SHA computation, as lower-case hex text.
class Sha {
public:
    explicit Sha(platform::ShaKind kind) : sha_(kind) {}
    void update(const void* data, std::size_t size) { sha_.update(data, size); }
    std::string text() {
        std::string raw = sha_.finish();
        return hex_lower(raw.data(), raw.size());
    }

private:
    platform::Sha sha_;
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

Result<std::string> plain_digest(const std::string& path, platform::ShaKind kind) {
    auto file = KX_TRY(platform::File::open_read(path));
    Sha sha(kind);
    auto count = KX_TRY(stream_file(file, [&](const char* p, std::size_t n) { sha.update(p, n); }));
    auto size = KX_TRY(file.size());
    if (count != size) return fail("failed to read all file's bytes");
    return sha.text();
}

// The object digest, also feeding the file's bytes to a content hasher when one is given.
Result<std::string> object_digest_with(const std::string& path, ContentHasher* content) {
    auto file = KX_TRY(platform::File::open_read(path));
    auto size = KX_TRY(file.size());
    ObjectHasher object(size);
    auto count = KX_TRY(stream_file(file, [&](const char* p, std::size_t n) {
        object.update(p, n);
        if (content) content->update(p, n);
    }));
    if (count != size) return fail("failed to read all file's bytes");
    return object.text();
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

// SHA-512 over the object header "gq SIZE\0" and the bytes, followed by the decimal size.
ObjectHasher::ObjectHasher(std::uint64_t size) : sha_(platform::ShaKind::Sha512), size_(size) {
    std::string header = "gq " + std::to_string(size);
    header.push_back('\0');
    sha_.update(header.data(), header.size());
}

void ObjectHasher::update(const void* data, std::size_t size) { sha_.update(data, size); }

std::string ObjectHasher::text() {
    std::string raw = sha_.finish();
    return hex_lower(raw.data(), raw.size()) + std::to_string(size_);
}

static_assert(sizeof(blake3_hasher) <= sizeof(ContentHasher) && alignof(blake3_hasher) <= 16);

namespace {

// BLAKE3 learns the CPU's features on its first compression and keeps them in
// a plain variable: two threads hashing for the first time at once would both
// write it. One tiny hash under a function-local static (initialised once,
// other threads wait) makes that first write happen before any other hashing.
void detect_blake3_features() {
    static const bool detected = [] {
        blake3_hasher hasher;
        blake3_hasher_init(&hasher);
        unsigned char byte = 0, out[BLAKE3_OUT_LEN];
        blake3_hasher_update(&hasher, &byte, 1);
        blake3_hasher_finalize(&hasher, out, sizeof out);
        return true;
    }();
    (void)detected;
}

}  // namespace

ContentHasher::ContentHasher() {
    detect_blake3_features();
    blake3_hasher_init(reinterpret_cast<blake3_hasher*>(state_));
}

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
    if (method == "sha256") return plain_digest(path, platform::ShaKind::Sha256);
    if (method == "sha512") return plain_digest(path, platform::ShaKind::Sha512);
    if (method == "sha1") return plain_digest(path, platform::ShaKind::Sha1);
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
