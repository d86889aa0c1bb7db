#include "kxs/depot/upload.h"

#include <openssl/evp.h>
#include <zstd.h>

#include <charconv>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "kxlib/digest.h"
#include "kxlib/platform/platform.h"
#include "kxs/store/blobs.h"

namespace kxs {

using kxlib::Result;
using kxlib::Status;
using kxproto::KxMsg;
using kxproto::MsgKind;

namespace {

constexpr std::size_t sha512_hex = 128;
constexpr std::size_t verdict_max = 16;

// Digests that requests in flight rely on: a failing upload removes a blob it
// stored only when no other request has named it and no row refers to it.
std::mutex pins_mutex;
std::unordered_map<std::string, int> pins;

}  // namespace

bool is_pinned(const std::string& digest) {
    std::lock_guard lock(pins_mutex);
    return pins.contains(digest);
}

namespace {

void pin(const std::string& digest) {
    std::lock_guard lock(pins_mutex);
    ++pins[digest];
}

struct FreeDCtx {
    void operator()(ZSTD_DCtx* ctx) const { ZSTD_freeDCtx(ctx); }
};
struct FreeMdCtx {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Takes the stored bytes of one content as they arrive: writes them to the
// blob being stored and decompresses them into the object digest, refusing
// more decompressed bytes than the digest declares.
class VerifyingSink final : public kxlib::ByteSink {
public:
    VerifyingSink(BlobWriter* out, std::string digest, std::uint64_t declared)
        : out_(out), digest_(std::move(digest)), declared_(declared), dctx_(ZSTD_createDCtx()),
          md_(EVP_MD_CTX_new()), buffer_(new char[ZSTD_DStreamOutSize()]) {}

    Status start() {
        if (!dctx_ || !md_) return kxlib::fail("out of memory");
        if (EVP_DigestInit_ex(md_.get(), EVP_sha512(), nullptr) != 1) return kxlib::fail("SHA-512 unavailable");
        std::string header = "gq " + std::to_string(declared_) + std::string(1, '\0');
        EVP_DigestUpdate(md_.get(), header.data(), header.size());
        return {};
    }

    Status write(const char* data, std::size_t size) override {
        stored_ += size;
        if (out_) KX_CHECK(out_->write(data, size));
        ZSTD_inBuffer in{data, size, 0};
        const std::size_t cap = ZSTD_DStreamOutSize();
        while (in.pos < in.size) {
            ZSTD_outBuffer out{buffer_.get(), cap, 0};
            std::size_t ret = ZSTD_decompressStream(dctx_.get(), &out, &in);
            if (ZSTD_isError(ret)) return kxlib::fail(std::string(ZSTD_getErrorName(ret)));
            KX_CHECK(take(out.pos));
            if (ret == 0) ++frames_;
            frame_open_ = ret != 0;
        }
        // Output the decoder still holds for input already given.
        for (;;) {
            ZSTD_outBuffer out{buffer_.get(), cap, 0};
            ZSTD_inBuffer none{nullptr, 0, 0};
            std::size_t ret = ZSTD_decompressStream(dctx_.get(), &out, &none);
            if (ZSTD_isError(ret)) return kxlib::fail(std::string(ZSTD_getErrorName(ret)));
            KX_CHECK(take(out.pos));
            if (out.pos < cap) break;
        }
        return {};
    }

    // After the whole content: complete frames, the declared size, the digest.
    Status finish() {
        if (frame_open_ || frames_ == 0) return kxlib::fail("content is not a complete zstd stream: " + digest_);
        if (produced_ != declared_) return kxlib::fail("content size differs from its digest: " + digest_);
        unsigned char sum[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (EVP_DigestFinal_ex(md_.get(), sum, &len) != 1) return kxlib::fail("SHA-512 failed");
        if (kxlib::hex_lower(sum, len) + std::to_string(declared_) != digest_)
            return kxlib::fail("content does not match its digest: " + digest_);
        return {};
    }

    std::uint64_t stored() const { return stored_; }

private:
    Status take(std::size_t n) {
        if (n == 0) return {};
        produced_ += n;
        if (produced_ > declared_) return kxlib::fail("content is larger than its digest declares: " + digest_);
        EVP_DigestUpdate(md_.get(), buffer_.get(), n);
        return {};
    }

    BlobWriter* out_;
    std::string digest_;
    std::uint64_t declared_;
    std::unique_ptr<ZSTD_DCtx, FreeDCtx> dctx_;
    std::unique_ptr<EVP_MD_CTX, FreeMdCtx> md_;
    std::unique_ptr<char[]> buffer_;
    std::uint64_t produced_ = 0, stored_ = 0;
    int frames_ = 0;
    bool frame_open_ = false;
};

// The size of a stored stream, for a blob with no row yet (left by an
// interrupted request).
Result<std::uint64_t> stored_size_of(BlobStore& blobs, const std::string& digest) {
    auto source = KX_TRY(blobs.open(digest));
    std::unique_ptr<char[]> buf(new char[1 << 16]);
    std::uint64_t total = 0;
    for (;;) {
        std::size_t n = KX_TRY(source->read(buf.get(), 1 << 16));
        if (n == 0) return total;
        total += n;
    }
}

}  // namespace

Result<std::uint64_t> digest_declared_size(std::string_view digest) {
    auto invalid = [&] { return kxlib::fail("invalid object digest: " + std::string(digest)); };
    if (digest.size() <= sha512_hex || digest.size() > sha512_hex + 20) return invalid();
    for (std::size_t i = 0; i < sha512_hex; ++i) {
        char c = digest[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return invalid();
    }
    std::string_view size = digest.substr(sha512_hex);
    if (size.size() > 1 && size[0] == '0') return invalid();
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), value);
    if (ec != std::errc() || end != size.data() + size.size()) return invalid();
    return value;
}

Result<std::vector<std::optional<std::string>>> recv_digest_list(Context& ctx) {
    KxMsg msg = KX_TRY(ctx.receive());
    if (msg.mf != MsgKind::Send) return kxlib::fail("expected the digest list of the upload.");
    auto digests = KX_TRY(kxproto::decode_json<std::vector<std::optional<std::string>>>(msg.detail));
    for (const auto& digest : digests)
        if (digest) KX_CHECK(digest_declared_size(*digest));
    return digests;
}

Status refuse_upload(Context& ctx, const std::vector<std::string>& holders) {
    return ctx.reply(MsgKind::Error, kxlib::json::to_json(holders));
}

UploadSession::UploadSession(Context& ctx) : ctx_(ctx) {}

UploadSession::~UploadSession() {
    std::lock_guard lock(pins_mutex);
    for (const std::string& digest : pinned_) {
        auto it = pins.find(digest);
        if (it == pins.end() || --it->second > 0) continue;
        pins.erase(it);
        if (committed_ || !ctx_.blobs.contains(digest)) continue;
        // Last one to know of it: remove it unless a committed row refers to it.
        auto tx = ctx_.meta.read();
        if (!tx) continue;
        auto row = (*tx)->query_one("SELECT 1 FROM blobs WHERE digest = ?", {digest});
        if (row && !*row) (void)ctx_.blobs.remove(digest);
    }
}

Result<std::vector<bool>> UploadSession::answer_present(const std::vector<std::optional<std::string>>& digests) {
    std::vector<bool> present;
    present.reserve(digests.size());
    for (const auto& digest : digests) {
        if (!digest) {
            present.push_back(false);
            continue;
        }
        pin(*digest);
        pinned_.push_back(*digest);
        present.push_back(KX_TRY(ctx_.blobs.refresh(*digest)));
    }
    KX_CHECK(ctx_.reply(MsgKind::Ok, ""));
    KX_CHECK(ctx_.reply(MsgKind::Recv, kxlib::json::to_json(present)));
    return present;
}

Result<StoredContent> UploadSession::receive(const std::string& digest) {
    std::uint64_t declared = KX_TRY(digest_declared_size(digest));
    bool known = false;
    for (const auto& d : pinned_) known = known || d == digest;
    if (!known) {
        pin(digest);
        pinned_.push_back(digest);
    }
    // A content stored meanwhile (or twice in one list) is still received and
    // verified, but kept once.
    std::unique_ptr<BlobWriter> writer;
    if (!KX_TRY(ctx_.blobs.refresh(digest))) writer = KX_TRY(ctx_.blobs.begin());
    VerifyingSink sink(writer.get(), digest, declared);
    KX_CHECK(sink.start());
    KX_CHECK(kxlib::recv_file(ctx_.conn, sink));
    Status verified = sink.finish();

    std::string verdict = KX_TRY(kxlib::recv_content(ctx_.conn, verdict_max));
    if (verdict.size() != 1 || (verdict[0] != 0 && verdict[0] != 1))
        return kxlib::fail("expected the verdict of the upload.");
    if (verdict[0] == 1) return kxlib::fail("a file changed while it was sent; nothing was stored.");
    KX_CHECK(verified);
    if (writer) {
        KX_CHECK(writer->seal());
        sealed_.push_back({std::move(writer), digest});
    }
    StoredContent stored{digest, declared, sink.stored()};
    received_.push_back(stored);
    return stored;
}

Status UploadSession::publish() { return ctx_.blobs.publish(sealed_); }

Status UploadSession::record_blobs(Tx& tx, const std::vector<std::string>& digests) {
    KX_CHECK(publish());
    const std::int64_t now = kxlib::platform::now_ms();
    for (const std::string& digest : digests) {
        if (!ctx_.blobs.contains(digest)) return kxlib::fail("content missing from the store: " + digest);
        if (KX_TRY(store::blob_recorded(tx, digest))) continue;
        std::uint64_t size = KX_TRY(digest_declared_size(digest));
        std::optional<std::uint64_t> stored;
        for (const auto& r : received_)
            if (r.digest == digest) stored = r.stored_size;
        if (!stored) stored = KX_TRY(stored_size_of(ctx_.blobs, digest));
        KX_CHECK(store::record_blob(
            tx, {digest, static_cast<std::int64_t>(size), static_cast<std::int64_t>(*stored), now}));
    }
    return {};
}

Status verify_blob(BlobStore& blobs, const std::string& digest) {
    std::uint64_t declared = KX_TRY(digest_declared_size(digest));
    auto source = KX_TRY(blobs.open(digest));
    VerifyingSink sink(nullptr, digest, declared);
    KX_CHECK(sink.start());
    std::unique_ptr<char[]> buf(new char[1 << 16]);
    for (;;) {
        std::size_t n = KX_TRY(source->read(buf.get(), 1 << 16));
        if (n == 0) break;
        KX_CHECK(sink.write(buf.get(), n));
    }
    return sink.finish();
}

Status send_blob(BlobStore& blobs, kxlib::Connection& conn, const std::string& digest) {
    auto source = KX_TRY(blobs.open(digest));
    return kxlib::send_file(conn, *source);
}

Status send_blob(Context& ctx, const std::string& digest) { return send_blob(ctx.blobs, ctx.conn, digest); }

}  // namespace kxs
