#include "kxs/depot/content_cleanup.h"

#include "kxs/depot/upload_pins.h"
#include "kxs/request_log.h"
#include "kxs/store/blobs.h"

namespace kxs::depot {

using kxlib::Result;
using kxlib::Status;

Result<std::vector<std::string>> drop_unreferenced(store::Tx& tx, const std::set<std::string>& digests) {
    std::vector<std::string> unused;
    for (const std::string& d : digests)
        if (KX_TRY(store::forget_blob_if_unreferenced(tx, d))) unused.push_back(d);
    return unused;
}

namespace {

Status remove_if_unreferenced(Context& ctx, const std::string& digest) {
    auto tx = KX_TRY(ctx.meta.write());
    if (KX_TRY(is_pinned(*tx, digest))) return {};
    if (KX_TRY(store::blob_recorded(*tx, digest)) || !ctx.blobs.contains(digest)) return {};
    KX_CHECK(ctx.blobs.remove(digest));
    return tx->commit();
}

}  // namespace

void remove_contents(Context& ctx, const std::vector<std::string>& digests, std::string_view command) {
    for (const std::string& d : digests)
        if (auto removed = remove_if_unreferenced(ctx, d); !removed)
            log_line(std::string(command) + ": content " + d + " stays on disk: " + removed.error());
}

}  // namespace kxs::depot
