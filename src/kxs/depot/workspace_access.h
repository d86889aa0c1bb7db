#pragma once
// The workspace a request names, as the caller may use it. Every
// workspace-bound command loads its workspace through here first.
#include <cstdint>
#include <optional>
#include <string_view>

#include "kxlib/mapping.h"
#include "kxs/context.h"
#include "kxs/store/workspaces.h"

namespace kxs::depot {

using LoadedWorkspace = store::WorkspaceRecord;

// Refuses an empty name, a workspace that does not exist, and a locked
// workspace of another user (a locked workspace is usable only by its owner).
kxlib::Result<LoadedWorkspace> load_usable_workspace(store::Tx& tx, const Caller& caller, std::string_view name);

// Refuses a locked workspace of another user.
kxlib::Status check_workspace_use(const Caller& caller, const LoadedWorkspace& workspace);

// The workspace without the lock check, or nothing when there is none by that name.
kxlib::Result<std::optional<LoadedWorkspace>> find_workspace(store::Tx& tx, std::string_view name);

struct BoundWorkspace {
    kxlib::WorkspaceItem item;  // `user` is the owner's name
    std::int64_t owner_id = 0;
    kxlib::MappingTable table;
};

// The workspace as load_usable_workspace finds and checks it, with its mapping
// parsed: fails when the name is empty, the workspace does not exist, or it is
// locked and the caller is not its owner.
kxlib::Result<BoundWorkspace> bind_workspace(store::Tx& tx, const Caller& caller, std::string_view name);

}  // namespace kxs::depot
