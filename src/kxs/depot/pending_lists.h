#pragma once
// Pending lists: changes not yet submitted. Each user has one default pending
// list per workspace, which a request's pending number -1 names; it is
// created on first use.
#include <cstdint>
#include <optional>

#include "kxs/context.h"

namespace kxs::depot {

struct PendingList {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::int64_t workspace_id = 0;
};

// The pending list a request names: -1 the caller's default for the
// workspace (created when missing); any other number must be a pending list
// of the caller in that workspace.
kxlib::Result<PendingList> resolve_pending(store::Tx& tx, const Caller& caller, std::int64_t workspace_id,
                                           const std::string& workspace_name, std::int64_t number);
// Like resolve_pending, but creates nothing: -1 names the caller's default
// list when it exists (nothing otherwise).
kxlib::Result<std::optional<PendingList>> find_pending(store::Tx& tx, const Caller& caller, std::int64_t workspace_id,
                                                       std::int64_t number);
// A new pending list of the caller in the workspace.
kxlib::Result<std::int64_t> new_pending_list(store::Tx& tx, const Caller& caller, std::int64_t workspace_id,
                                             const std::string& workspace_name, const std::string& description);

}  // namespace kxs::depot
