#pragma once
// The workspace a workspace-bound request names, with its parsed mapping.
#include <cstdint>
#include <string_view>

#include "kxlib/mapping.h"
#include "kxs/context.h"

namespace kxs {

struct BoundWorkspace {
    kxlib::WorkspaceItem item;  // `user` is the owner's name
    std::int64_t owner_id = 0;
    kxlib::MappingTable table;
};

// The workspace as load_usable_workspace (commands/workspace_access.h) finds and
// checks it, with its mapping parsed: fails when the name is empty, the
// workspace does not exist, or it is locked and the caller is not its owner.
kxlib::Result<BoundWorkspace> bind_workspace(Tx& tx, const Caller& caller, std::string_view name);

}  // namespace kxs
