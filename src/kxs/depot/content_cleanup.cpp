/*
 * Drops contents that nothing refers to, in two phases. drop_unreferenced deletes the rows inside
 * the command's transaction and writes a note. remove_contents, called after the commit, removes
 * each file in its own write transaction and clears the note only once every digest is settled.
 */
#include "kxs/depot/content_cleanup.h"

#include "kxs/depot/upload_pins.h"
#include "kxs/request_log.h"
#include "kxs/store/blobs.h"

namespace kxs::depot {

using kxlib::Result;
using kxlib::Status;

Result<DroppedContents> drop_unreferenced(store::Tx& tx, store::BlobStore& blobs,
                                          const std::set<std::string>& digests) {
    DroppedContents dropped;
    for (const std::string& d : digests)
        if (KX_TRY(store::forget_blob_if_unreferenced(tx, d))) dropped.digests.push_back(d);
    // A note is written only when something was dropped; an empty note later tells remove_contents
    // there is nothing to settle.
    if (!dropped.digests.empty()) dropped.note = KX_TRY(blobs.note_unsettled(dropped.digests));
    return dropped;
}

namespace {

// Whether the content is settled: removed, gone already, or recorded again.
// One an upload in flight has pinned stays unsettled.
Result<bool> remove_if_unreferenced(Context& ctx, const std::string& digest) {
    auto tx = KX_TRY(ctx.meta.write());
    // A pinned digest counts as unsettled, so the note stays for a later removal.
    if (KX_TRY(is_pinned(*tx, digest))) return false;
    // Returns without committing, because nothing was changed.
    if (KX_TRY(store::blob_recorded(*tx, digest)) || !ctx.blobs.contains(digest)) return true;
    // The file is removed before the commit, while this write transaction is still open.
    KX_CHECK(ctx.blobs.remove(digest));
    KX_CHECK(tx->commit());
    return true;
}

}  // namespace

void remove_contents(Context& ctx, const DroppedContents& dropped, std::string_view command) {
    bool settled = true;
    for (const std::string& d : dropped.digests) {
        auto removed = remove_if_unreferenced(ctx, d);
        if (!removed) log_line(std::string(command) + ": content " + d + " stays on disk: " + removed.error());
        // One failed or unsettled digest keeps settled false, but the later digests are still
        // tried.
        settled = settled && removed && *removed;
    }
    if (settled && !dropped.note.empty()) (void)ctx.blobs.settle(dropped.note);
}

}  // namespace kxs::depot
