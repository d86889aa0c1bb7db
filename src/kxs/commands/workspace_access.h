#pragma once
// The workspace a request names, as the caller may use it. Every
// workspace-bound command loads its workspace through here first.
#include <cstdint>
#include <optional>
#include <string_view>

#include "kxlib/mapping.h"
#include "kxs/context.h"

namespace kxs {

struct LoadedWorkspace {
    kxlib::WorkspaceItem item;  // as workspace_query answers it; item.id is the row id
    std::int64_t owner_id = 0;
};

// Refuses an empty name, a workspace that does not exist, and a locked
// workspace of another user (a locked workspace is usable only by its owner).
kxlib::Result<LoadedWorkspace> load_usable_workspace(Tx& tx, const Caller& caller, std::string_view name);

// Refuses a locked workspace of another user.
kxlib::Status check_workspace_use(const Caller& caller, const LoadedWorkspace& workspace);

// The workspace without the lock check, or nothing when there is none by that name.
kxlib::Result<std::optional<LoadedWorkspace>> find_workspace(Tx& tx, std::string_view name);

// The columns find_workspace reads, in the order workspace_from_row expects,
// for queries that list several workspaces ("FROM workspaces w JOIN users u").
inline constexpr std::string_view workspace_columns =
    "w.id, w.name, w.root, w.mapping, w.description, w.lock, u.name, w.host, w.time, w.owner_id";
LoadedWorkspace workspace_from_row(const Row& row);

}  // namespace kxs
