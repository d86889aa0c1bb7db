/*
 * Checks a zstd-compressed content piece by piece against what start declared. decode feeds the
 * zstd stream decoder, counts completed frames, caps the decoded size and hashes the decoded
 * bytes. take drives decode through a scratch buffer for callers that only check. finish then
 * requires a closed frame, the exact size and a matching digest. One decoder context is reused
 * across contents and reset at each start.
 */
#include "kxlib/content_verifier.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <charconv>

namespace kxlib {

namespace {

// Length of a SHA-512 digest written in hexadecimal.
constexpr std::size_t sha512_hex = 128;

}  // namespace

Result<std::uint64_t> object_digest_size(std::string_view digest) {
    auto invalid = [&] { return fail("invalid object digest: " + std::string(digest)); };
    // At least one size digit and at most 20, the digit count of the largest 64-bit value; a
    // 20-digit number above that value fails in from_chars.
    if (digest.size() <= sha512_hex || digest.size() > sha512_hex + 20) return invalid();
    for (std::size_t i = 0; i < sha512_hex; ++i) {
        char c = digest[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return invalid();
    }
    std::string_view size = digest.substr(sha512_hex);
    // A leading zero is refused unless the size is just "0", so each size has one spelling.
    if (size.size() > 1 && size[0] == '0') return invalid();
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), value);
    if (ec != std::errc() || end != size.data() + size.size()) return invalid();
    return value;
}

void ContentVerifier::FreeDCtx::operator()(ZSTD_DCtx* ctx) const { ZSTD_freeDCtx(ctx); }

ContentVerifier::ContentVerifier() : dctx_(ZSTD_createDCtx()) {}
ContentVerifier::ContentVerifier(ContentVerifier&&) noexcept = default;
ContentVerifier& ContentVerifier::operator=(ContentVerifier&&) noexcept = default;
ContentVerifier::~ContentVerifier() = default;

Status ContentVerifier::start(ContentExpectation expect) {
    // A session-only reset drops any half-decoded frame but keeps the context's parameters.
    if (dctx_) ZSTD_DCtx_reset(dctx_.get(), ZSTD_reset_session_only);
    hasher_.reset();
    decoded_ = 0;
    frames_ = 0;
    frame_open_ = false;
    if (expect.digest) {
        // A digest replaces any given size with the size it names, and the hasher is built for
        // that size.
        expect.size = KX_TRY(object_digest_size(*expect.digest));
        hasher_.emplace(*expect.size);
    }
    expect_ = std::move(expect);
    return {};
}

ContentCheck<std::size_t> ContentVerifier::decode(const char* in, std::size_t size, std::size_t& pos, char* out,
                                                  std::size_t cap) {
    // Without a context every decode fails as NotZstd, carrying zstd's allocation-failure text.
    if (!dctx_) return std::unexpected(ContentProblem{ContentFault::NotZstd, ZSTD_getErrorString(ZSTD_error_memory_allocation)});
    ZSTD_inBuffer input{in, size, pos};
    ZSTD_outBuffer output{out, cap, 0};
    std::size_t hint = ZSTD_decompressStream(dctx_.get(), &output, &input);
    if (ZSTD_isError(hint)) return std::unexpected(ContentProblem{ContentFault::NotZstd, ZSTD_getErrorName(hint)});
    // 0 means a frame has been decoded and fully handed out. A call that
    // moved nothing (after a frame ended) only hints at the next frame.
    if (input.pos != pos || output.pos != 0) {
        bool was_open = frame_open_;
        frame_open_ = hint != 0;
        // Example: a frame decoded within one call is open neither before nor after, but the call
        // moved input, so it counts. A frame spread over several calls counts on the call where it
        // closes.
        if (!frame_open_ && (was_open || input.pos != pos)) ++frames_;
    }
    pos = input.pos;
    decoded_ += output.pos;
    // The cap is checked after each call, so the step that first passes the declared size fails,
    // and its output is neither returned nor hashed.
    if (expect_.size && decoded_ > *expect_.size) return std::unexpected(ContentProblem{ContentFault::TooLarge, {}});
    if (hasher_) hasher_->update(out, output.pos);
    return output.pos;
}

ContentCheck<void> ContentVerifier::take(const char* in, std::size_t size) {
    const std::size_t cap = ZSTD_DStreamOutSize();
    if (!scratch_) scratch_.reset(new char[cap]);
    std::size_t pos = 0;
    bool full = false;
    // Calls continue while input remains or the last call filled the whole buffer, since the
    // decoder may still hold output after the input is used up.
    while (pos < size || full) {
        std::size_t n = KX_TRY(decode(in, size, pos, scratch_.get(), cap));
        full = n == cap;
    }
    return {};
}

ContentCheck<void> ContentVerifier::finish() {
    // The checks run in this order: an open or missing frame, then the size, then the digest. With
    // frame_required false and no bytes at all, only a declared size above zero, or a digest that
    // does not match empty content, can fail.
    if (frame_open_ || (expect_.frame_required && frames_ == 0))
        return std::unexpected(ContentProblem{ContentFault::Incomplete, {}});
    if (expect_.size && decoded_ != *expect_.size) return std::unexpected(ContentProblem{ContentFault::TooShort, {}});
    if (hasher_ && hasher_->text() != *expect_.digest)
        return std::unexpected(ContentProblem{ContentFault::WrongDigest, {}});
    return {};
}

}  // namespace kxlib
