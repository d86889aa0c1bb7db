/*
 * Maps have-list guards onto the lease keeper. Each workspace's lease is keyed by its id as
 * decimal text under LeaseKind::Have. Every wait ends with the same busy message naming the
 * workspace.
 */
#include "kxs/depot/have_guard.h"

namespace kxs::depot {
namespace {

std::string busy_text(const std::string& workspace_name) {
    return "workspace " + workspace_name + " is busy: a sync of it is still in progress; try again once it has finished.";
}

}  // namespace

kxlib::Result<HeldLeases> HaveGuards::hold(std::int64_t workspace_id, const std::string& workspace_name) {
    // The exclusive take waits up to the keeper's wait limit and fails as a Conflict carrying the
    // busy text.
    return keeper_.hold_exclusive(store::LeaseKind::Have, std::to_string(workspace_id), busy_text(workspace_name));
}

kxlib::Status HaveGuards::wait_settled(std::int64_t workspace_id, const std::string& workspace_name) {
    return keeper_.wait_until_free(store::LeaseKind::Have, std::to_string(workspace_id), busy_text(workspace_name));
}

kxlib::Result<bool> HaveGuards::settled(store::Tx& tx, std::int64_t workspace_id) {
    // Reads inside the caller's transaction, so the answer matches the snapshot its other reads
    // see.
    return keeper_.is_free(tx, store::LeaseKind::Have, std::to_string(workspace_id));
}

}  // namespace kxs::depot
