#pragma once
// Contents an upload in flight relies on: every digest a submit or shelve
// named, from its digest list until the command's transaction has committed
// or the upload failed. A pinned content is never removed, by this process or
// any other sharing the database: a pin is a shared lease (store/leases.h),
// taken before the store is asked whether it holds the content.
#include <string>
#include <unordered_set>
#include <vector>

#include "kxs/depot/lease_keeper.h"

namespace kxs::depot {

// The pins of one upload; released when dropped.
class UploadPins {
public:
    explicit UploadPins(LeaseKeeper& keeper) : keeper_(keeper), held_(keeper.new_holder()) {}

    // Pins the digests not pinned yet, in one transaction.
    kxlib::Status add(const std::vector<std::string>& digests);
    bool contains(const std::string& digest) const;
    const std::vector<std::string>& digests() const { return digests_; }
    void release() { held_.release(); }
    // Ends the pins inside the command's transaction; ended() once it committed.
    kxlib::Status end_in(store::Tx& tx) { return held_.end_in(tx); }
    void ended() { held_.ended(); }

private:
    LeaseKeeper& keeper_;
    HeldLeases held_;
    std::vector<std::string> digests_;       // in the order they were pinned
    std::unordered_set<std::string> pinned_;  // the same, to look up
};

// Whether any upload in flight, of any process, has pinned the digest. Asked
// inside the write transaction that is to remove the content.
kxlib::Result<bool> is_pinned(store::Tx& tx, const std::string& digest);

}  // namespace kxs::depot
