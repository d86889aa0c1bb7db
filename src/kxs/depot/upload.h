#pragma once
// The server half of the upload phase that submit and shelve_add end with:
//
//   1. recv_digest_list           the client's object digests, one per file
//   2. refuse_upload              "Error" with the lock holders, or
//      UploadSession::answer_present   "Ok", then "Recv" with the present list
//   3. per file, after the command's own announcement:
//      UploadSession::receive     one content, verified, then the verdict byte
//   4. UploadSession::publish      the verified contents made durable and put
//                                  in place, all at once (before the write
//                                  transaction: it waits on the disk),
//      UploadSession::record_blobs in the command's one write transaction,
//      then UploadSession::committed() once that transaction has committed.
//
// A content is decompressed while it arrives and its object digest recomputed;
// only a verified content is renamed into the blob store, and never under any
// other digest. A session dropped before committed() removes the blobs it
// stored that nothing refers to.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kxlib/content_verifier.h"

#include "kxproto/upload.h"
#include "kxs/context.h"
#include "kxs/depot/upload_pins.h"

namespace kxs::depot {

// The size an object digest declares (kxlib::object_digest_size).
kxlib::Result<std::uint64_t> digest_declared_size(std::string_view digest);

// Step 1: the "Send" envelope with the digest list (null for a file the client lacks).
kxlib::Result<kxproto::DigestList> recv_digest_list(Context& ctx);

// Step 2, refused: answers "Error" with the texts naming who holds the locks.
// The exchange is over; the caller returns success (its reply is sent).
kxlib::Status refuse_upload(Context& ctx, const std::vector<std::string>& holders);

struct StoredContent {
    std::string digest;
    std::uint64_t size = 0;         // the file's size
    std::uint64_t stored_size = 0;  // the zstd stream's size
};

class UploadSession {
public:
    explicit UploadSession(Context& ctx);
    UploadSession(const UploadSession&) = delete;
    UploadSession& operator=(const UploadSession&) = delete;
    ~UploadSession();

    // Step 2, accepted: "Ok", then "Recv" with one boolean per digest: true
    // when the store already holds that content (a null digest is false).
    // Every digest named stays protected from clean-up until the session ends:
    // pinned (upload_pins.h) for the removals of every process, and refreshed
    // for the leftover sweeps.
    kxlib::Result<kxproto::PresentList> answer_present(const kxproto::DigestList& digests);

    // Step 3: receives one file content that must have this digest, then the
    // client's verdict message (0x00 unchanged, 0x01 changed while sent).
    // Fails, storing nothing, on a framing fault, a digest or size mismatch,
    // or a changed file.
    kxlib::Result<StoredContent> receive(const std::string& digest);

    // Step 4: flushes the contents received so far to disk and renames them
    // into place under their digests. record_blobs does it too when needed.
    kxlib::Status publish();

    // Step 4: adds a `blobs` row for every content this session named that
    // the command refers to (already present or received), inside the
    // command's write transaction, which also ends the session's pins: once
    // it has committed, the rows protect the contents.
    kxlib::Status record_blobs(store::Tx& tx, const std::vector<std::string>& digests);

    // The command's transaction committed: what was stored stays.
    void committed();

private:
    void settle_notes();

    Context& ctx_;
    UploadPins pins_;
    std::unordered_map<std::string, std::uint64_t> stored_sizes_;  // of the contents received, by digest
    std::vector<store::SealedBlob> sealed_;  // verified, not yet published
    std::unordered_set<std::string> placed_;  // published by this session
    std::vector<std::string> notes_;          // naming them until they are settled (blob_store.h)
    kxlib::ContentVerifier verifier_;         // one decoder for every content received
    bool committed_ = false;
};

// Reads a stored content back and checks it against its digest: a complete
// zstd stream whose decompressed bytes have that object digest and size.
kxlib::Status verify_blob(store::BlobStore& blobs, const std::string& digest);

// Sends a stored content as one file content (mark 1), the stored zstd bytes
// unchanged.
kxlib::Status send_blob(Context& ctx, const std::string& digest);
// The same on another handle of the connection.
kxlib::Status send_blob(store::BlobStore& blobs, kxlib::Connection& conn, const std::string& digest);

}  // namespace kxs::depot
