#include "kxs/depot/upload.h"

#include <memory>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "kxlib/content_verifier.h"
#include "kxlib/platform/platform.h"
#include "kxproto/upload.h"
#include "kxs/store/blobs.h"

namespace kxs::depot {

using kxlib::Result;
using kxlib::Status;
using kxproto::KxMsg;
using kxproto::MsgKind;

namespace {

// The texts a content that fails its check is refused with.
kxlib::Error content_error(const kxlib::ContentProblem& problem, const std::string& digest) {
    switch (problem.fault) {
        case kxlib::ContentFault::NotZstd: return problem.decoder_text;
        case kxlib::ContentFault::TooLarge: return "content is larger than its digest declares: " + digest;
        case kxlib::ContentFault::TooShort: return "content size differs from its digest: " + digest;
        case kxlib::ContentFault::Incomplete: return "content is not a complete zstd stream: " + digest;
        case kxlib::ContentFault::WrongDigest: break;
    }
    return "content does not match its digest: " + digest;
}

// Takes the stored bytes of one content as they arrive: writes them to the
// blob being stored (if any) and checks them against the digest.
class VerifyingSink final : public kxlib::ByteSink {
public:
    VerifyingSink(kxlib::ContentVerifier& verifier, store::BlobWriter* out, std::string digest)
        : out_(out), digest_(std::move(digest)), verifier_(verifier) {}

    Status start() { return verifier_.start({.size = std::nullopt, .digest = digest_, .frame_required = true}); }

    Status write(const char* data, std::size_t size) override {
        stored_ += size;
        if (out_) KX_CHECK(out_->write(data, size));
        if (auto checked = verifier_.take(data, size); !checked) return kxlib::fail(content_error(checked.error(), digest_));
        return {};
    }

    // After the whole content: complete frames, the declared size, the digest.
    Status finish() {
        if (auto checked = verifier_.finish(); !checked) return kxlib::fail(content_error(checked.error(), digest_));
        return {};
    }

    std::uint64_t stored() const { return stored_; }

private:
    store::BlobWriter* out_;
    std::string digest_;
    kxlib::ContentVerifier& verifier_;
    std::uint64_t stored_ = 0;
};

// The size of a stored stream, for a blob with no row yet (left by an
// interrupted request).
Result<std::uint64_t> stored_size_of(store::BlobStore& blobs, const std::string& digest) {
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

Result<std::uint64_t> digest_declared_size(std::string_view digest) { return kxlib::object_digest_size(digest); }

Result<kxproto::DigestList> recv_digest_list(Context& ctx) {
    KxMsg msg = KX_TRY(ctx.receive());
    if (msg.mf != MsgKind::Send) return kxlib::fail("expected the digest list of the upload.");
    auto digests = KX_TRY(kxproto::decode_json<kxproto::DigestList>(msg.detail));
    for (const auto& digest : digests)
        if (digest) KX_CHECK(digest_declared_size(*digest));
    return digests;
}

Status refuse_upload(Context& ctx, const std::vector<std::string>& holders) {
    return ctx.reply(MsgKind::Error, kxlib::json::to_json(holders));
}

UploadSession::UploadSession(Context& ctx) : ctx_(ctx), pins_(ctx.depot.pins()) {}

UploadSession::~UploadSession() {
    pins_.release();
    if (committed_) return;
    std::vector<std::string> stored;
    for (const std::string& digest : pins_.digests())
        if (ctx_.blobs.contains(digest)) stored.push_back(digest);
    if (stored.empty()) {
        settle_notes();
        return;
    }
    // What no other upload has pinned and no committed row refers to goes,
    // under the write lock: an upload that pins it afterwards finds it gone.
    // Its notes go once nothing it published is left unreferred to; else the
    // next start-up settles them.
    auto tx = ctx_.meta.write();
    if (!tx) return;
    bool settled = true;
    for (const std::string& digest : stored) {
        auto pinned = is_pinned(**tx, digest);
        auto recorded = store::blob_recorded(**tx, digest);
        bool removed = pinned && !*pinned && recorded && !*recorded && ctx_.blobs.remove(digest);
        if (!removed && placed_.contains(digest) && !(recorded && *recorded)) settled = false;
    }
    tx->reset();
    if (settled) settle_notes();
}

void UploadSession::committed() {
    committed_ = true;
    pins_.ended();
    settle_notes();
}

void UploadSession::settle_notes() {
    for (const std::string& note : notes_) (void)ctx_.blobs.settle(note);
    notes_.clear();
}

Result<kxproto::PresentList> UploadSession::answer_present(const kxproto::DigestList& digests) {
    std::vector<std::string> named;
    for (const auto& digest : digests)
        if (digest) named.push_back(*digest);
    // Pinned before the store is asked: a content found present stays.
    KX_CHECK(pins_.add(named));
    kxproto::PresentList present;
    present.reserve(digests.size());
    for (const auto& digest : digests) present.push_back(digest && KX_TRY(ctx_.blobs.refresh(*digest)));
    KX_CHECK(ctx_.reply(MsgKind::Ok, ""));
    KX_CHECK(ctx_.reply(MsgKind::Recv, kxlib::json::to_json(present)));
    return present;
}

Result<StoredContent> UploadSession::receive(const std::string& digest) {
    std::uint64_t declared = KX_TRY(digest_declared_size(digest));
    if (!pins_.contains(digest)) KX_CHECK(pins_.add({digest}));
    // A content stored meanwhile (or twice in one list) is still received and
    // verified, but kept once.
    std::unique_ptr<store::BlobWriter> writer;
    if (!KX_TRY(ctx_.blobs.refresh(digest))) writer = KX_TRY(ctx_.blobs.begin());
    VerifyingSink sink(verifier_, writer.get(), digest);
    KX_CHECK(sink.start());
    KX_CHECK(kxlib::recv_file(ctx_.conn, sink));
    Status verified = sink.finish();

    kxproto::Verdict verdict = KX_TRY(kxproto::recv_verdict(ctx_.conn));
    if (verdict == kxproto::Verdict::Changed) return kxlib::fail("a file changed while it was sent; nothing was stored.");
    KX_CHECK(verified);
    if (writer) {
        KX_CHECK(writer->seal());
        sealed_.push_back({std::move(writer), digest});
    }
    StoredContent stored{digest, declared, sink.stored()};
    stored_sizes_[digest] = stored.stored_size;
    return stored;
}

Status UploadSession::publish() {
    for (const store::SealedBlob& blob : sealed_) placed_.insert(blob.digest);
    std::string note = KX_TRY(ctx_.blobs.publish(sealed_));
    if (!note.empty()) notes_.push_back(std::move(note));
    return {};
}

Status UploadSession::record_blobs(store::Tx& tx, const std::vector<std::string>& digests) {
    KX_CHECK(publish());
    KX_CHECK(pins_.end_in(tx));
    const std::int64_t now = kxlib::platform::now_ms();

    // A content received here has its row written (or kept, when one is
    // there); one that was present already needs its stored size read only
    // when it has no row.
    std::vector<store::BlobRow> rows;
    std::vector<std::string> found_present;
    std::unordered_set<std::string_view> named;
    for (const std::string& digest : digests) {
        if (!named.insert(digest).second) continue;
        if (!placed_.contains(digest) && !ctx_.blobs.contains(digest))
            return kxlib::fail("content missing from the store: " + digest);
        auto size = static_cast<std::int64_t>(KX_TRY(digest_declared_size(digest)));
        if (auto stored = stored_sizes_.find(digest); stored != stored_sizes_.end())
            rows.push_back({digest, size, static_cast<std::int64_t>(stored->second), now});
        else
            found_present.push_back(digest);
    }
    std::set<std::string> recorded = KX_TRY(store::recorded_among(tx, found_present));
    for (const std::string& digest : found_present) {
        if (recorded.contains(digest)) continue;
        auto size = static_cast<std::int64_t>(KX_TRY(digest_declared_size(digest)));
        auto stored = static_cast<std::int64_t>(KX_TRY(stored_size_of(ctx_.blobs, digest)));
        rows.push_back({digest, size, stored, now});
    }
    return store::record_blobs(tx, rows);
}

Status verify_blob(store::BlobStore& blobs, const std::string& digest) {
    kxlib::ContentVerifier verifier;
    VerifyingSink sink(verifier, nullptr, digest);
    KX_CHECK(sink.start());
    auto source = KX_TRY(blobs.open(digest));
    std::unique_ptr<char[]> buf(new char[1 << 16]);
    for (;;) {
        std::size_t n = KX_TRY(source->read(buf.get(), 1 << 16));
        if (n == 0) break;
        KX_CHECK(sink.write(buf.get(), n));
    }
    return sink.finish();
}

Status send_blob(store::BlobStore& blobs, kxlib::Connection& conn, const std::string& digest) {
    auto source = KX_TRY(blobs.open(digest));
    return kxlib::send_file(conn, *source);
}

Status send_blob(Context& ctx, const std::string& digest) { return send_blob(ctx.blobs, ctx.conn, digest); }

}  // namespace kxs::depot
