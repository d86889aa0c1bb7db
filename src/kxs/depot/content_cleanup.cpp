#include "kxs/depot/content_cleanup.h"

#include "kxs/depot/upload_pins.h"
#include "kxs/request_log.h"

namespace kxs {

using kxlib::Result;
using kxlib::Status;

Result<std::vector<std::string>> drop_unreferenced(Tx& tx, const std::set<std::string>& digests) {
    std::vector<std::string> unused;
    for (const std::string& d : digests) {
        auto used = KX_TRY(tx.query_one("SELECT 1 FROM blobs WHERE digest = ? AND (EXISTS (SELECT 1 FROM revisions "
                                        "WHERE digest = ?) OR EXISTS (SELECT 1 FROM shelved WHERE digest = ?))",
                                        {d, d, d}));
        if (used) continue;
        KX_CHECK(tx.exec("DELETE FROM blobs WHERE digest = ?", {d}));
        unused.push_back(d);
    }
    return unused;
}

namespace {

Status remove_if_unreferenced(Context& ctx, const std::string& digest) {
    auto tx = KX_TRY(ctx.meta.write());
    if (KX_TRY(is_pinned(*tx, digest))) return {};
    auto row = KX_TRY(tx->query_one("SELECT 1 FROM blobs WHERE digest = ?", {digest}));
    if (row || !ctx.blobs.contains(digest)) return {};
    KX_CHECK(ctx.blobs.remove(digest));
    return tx->commit();
}

}  // namespace

void remove_contents(Context& ctx, const std::vector<std::string>& digests, std::string_view command) {
    for (const std::string& d : digests)
        if (auto removed = remove_if_unreferenced(ctx, d); !removed)
            log_line(std::string(command) + ": content " + d + " stays on disk: " + removed.error());
}

}  // namespace kxs
