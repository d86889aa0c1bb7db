#pragma once
// The one check of a file content as it travels, used wherever a content
// arrives or is read back: the server on every upload and on every stored
// content `kxs check` reads, the client on every download. The content is a
// zstd stream, decoded piece by piece; its decoded size is held to the size it
// declares (a cap while decoding, exact at the end); it must end on a whole
// frame; and when its object digest is known, the decoded bytes must have it.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kxlib/digest.h"
#include "kxlib/error.h"

typedef struct ZSTD_DCtx_s ZSTD_DCtx;

namespace kxlib {

enum class ContentFault {
    NotZstd,      // the decoder refused the bytes
    TooLarge,     // decoded past the declared size
    TooShort,     // ended before the declared size
    Incomplete,   // ended inside a frame, or with no frame where one is required
    WrongDigest,  // the decoded bytes have another object digest
};

struct ContentProblem {
    ContentFault fault;
    std::string decoder_text;  // zstd's own words, for NotZstd
};
template <class T> using ContentCheck = std::expected<T, ContentProblem>;

struct ContentExpectation {
    std::optional<std::uint64_t> size;  // the decoded size declared for the content
    std::optional<std::string> digest;  // its object digest, which also declares its size
    bool frame_required = true;         // false: no bytes at all make an empty content
};

// An object digest: 128 lower-case hexadecimal characters of SHA-512 followed
// by the decimal size of the content. Returns that size.
Result<std::uint64_t> object_digest_size(std::string_view digest);

class ContentVerifier {
public:
    ContentVerifier();
    ContentVerifier(ContentVerifier&&) noexcept;
    ContentVerifier& operator=(ContentVerifier&&) noexcept;
    ~ContentVerifier();

    // False when the zstd context could not be had; every decode then fails.
    bool ready() const { return dctx_ != nullptr; }
    // Begins a new content; the zstd context is kept from one to the next.
    // A digest that is not an object digest fails here.
    Status start(ContentExpectation expect);

    // Decodes from in[pos..size) into out, at most cap bytes, advancing pos;
    // returns the decoded bytes written. Nothing past the declared size is
    // ever handed out: that step fails instead. Call again with pos == size
    // while the whole cap was filled, for what the decoder still holds.
    ContentCheck<std::size_t> decode(const char* in, std::size_t size, std::size_t& pos, char* out, std::size_t cap);
    // Decodes a whole piece into a buffer of its own, only to check it.
    ContentCheck<void> take(const char* in, std::size_t size);
    // The content has ended: a whole last frame, the declared size, the digest.
    ContentCheck<void> finish();

    std::uint64_t decoded() const { return decoded_; }
    // True between frames: what was decoded so far ends with a whole frame.
    bool frame_complete() const { return !frame_open_; }
    const ContentExpectation& expected() const { return expect_; }

private:
    struct FreeDCtx {
        void operator()(ZSTD_DCtx* ctx) const;
    };
    std::unique_ptr<ZSTD_DCtx, FreeDCtx> dctx_;
    std::unique_ptr<char[]> scratch_;  // take()'s decoding buffer, made on first use
    ContentExpectation expect_;
    std::optional<ObjectHasher> hasher_;
    std::uint64_t decoded_ = 0;
    std::uint64_t frames_ = 0;
    bool frame_open_ = false;
};

}  // namespace kxlib
