#pragma once
// A sync learns what a workspace holds only from the client's reports, and
// records them after the client has already finished: its next request can
// arrive first. A sync holds its workspace's guard from before the file list
// goes out until the have-list is committed; whatever reads the have-list
// waits for the guard to be free first. (One server process; several
// processes sharing one database would need a lock in the database.)
#include <cstdint>

namespace kxs {

class HaveGuard {
public:
    // Waits until no other sync of the workspace is recording, then holds it.
    explicit HaveGuard(std::int64_t workspace_id);
    HaveGuard(const HaveGuard&) = delete;
    HaveGuard& operator=(const HaveGuard&) = delete;
    ~HaveGuard();

private:
    std::int64_t workspace_id_;
};

// Waits until no sync of the workspace is recording.
void wait_have_settled(std::int64_t workspace_id);

}  // namespace kxs
