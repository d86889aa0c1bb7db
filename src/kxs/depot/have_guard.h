#pragma once
// A sync learns what a workspace holds only from the client's reports, and
// records them after the client has already finished: its next request can
// arrive first. A sync holds its workspace's have-list lease (store/leases.h)
// from before the file list goes out until the have-list is committed;
// whatever reads the have-list waits for the lease to be free first. The
// lease is in the metadata store, so this holds across every server process
// sharing it; a wait ends at the lease wait limit with an error naming the
// workspace.
#include <cstdint>
#include <string>

#include "kxs/depot/lease_keeper.h"

namespace kxs::depot {

class HaveGuards {
public:
    explicit HaveGuards(LeaseKeeper& keeper) : keeper_(keeper) {}

    // Waits until no other sync of the workspace is recording, then holds it.
    kxlib::Result<HeldLeases> hold(std::int64_t workspace_id, const std::string& workspace_name);
    // Waits until no sync of the workspace is recording.
    kxlib::Status wait_settled(std::int64_t workspace_id, const std::string& workspace_name);
    // Whether no sync of the workspace is recording in the caller's snapshot
    // (no wait, no write), read with what depends on it.
    kxlib::Result<bool> settled(store::Tx& tx, std::int64_t workspace_id);

private:
    LeaseKeeper& keeper_;
};

}  // namespace kxs::depot
