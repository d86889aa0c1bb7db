/*
 * Takes shared Pin leases on an upload's digests through the lease keeper, and answers whether any
 * process holds a live pin on a digest.
 */
#include "kxs/depot/upload_pins.h"

#include <string_view>
#include <unordered_set>

#include "kxlib/platform/platform.h"

namespace kxs::depot {

using kxlib::Result;
using kxlib::Status;

Status UploadPins::add(const std::vector<std::string>& digests) {
    std::vector<std::string> fresh;
    std::unordered_set<std::string_view> named;
    for (const std::string& digest : digests)
        if (!contains(digest) && named.insert(digest).second) fresh.push_back(digest);
    // Fresh digests are recorded only once their leases are held.
    KX_CHECK(keeper_.share(held_, store::LeaseKind::Pin, fresh));
    for (std::string& digest : fresh) {
        pinned_.insert(digest);
        digests_.push_back(std::move(digest));
    }
    return {};
}

bool UploadPins::contains(const std::string& digest) const { return pinned_.contains(digest); }

Result<bool> is_pinned(store::Tx& tx, const std::string& digest) {
    return !KX_TRY(store::live_leases(tx, store::LeaseKind::Pin, digest, kxlib::platform::now_ms())).empty();
}

}  // namespace kxs::depot
