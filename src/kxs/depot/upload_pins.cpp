#include "kxs/depot/upload_pins.h"

#include <algorithm>

#include "kxlib/platform/platform.h"

namespace kxs::depot {

using kxlib::Result;
using kxlib::Status;

Status UploadPins::add(const std::vector<std::string>& digests) {
    std::vector<std::string> fresh;
    for (const std::string& digest : digests)
        if (!contains(digest) && std::find(fresh.begin(), fresh.end(), digest) == fresh.end()) fresh.push_back(digest);
    KX_CHECK(keeper_.share(held_, store::LeaseKind::Pin, fresh));
    digests_.insert(digests_.end(), fresh.begin(), fresh.end());
    return {};
}

bool UploadPins::contains(const std::string& digest) const {
    return std::find(digests_.begin(), digests_.end(), digest) != digests_.end();
}

Result<bool> is_pinned(store::Tx& tx, const std::string& digest) {
    return !KX_TRY(store::live_leases(tx, store::LeaseKind::Pin, digest, kxlib::platform::now_ms())).empty();
}

}  // namespace kxs::depot
