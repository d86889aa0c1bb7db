/*
 * Loads the workspace a request names and refuses it to a caller who may not use it:
 * bind_workspace builds on load_usable_workspace, which builds on find_workspace and
 * check_workspace_use.
 */
#include "kxs/depot/workspace_access.h"

#include <string>

namespace kxs::depot {

using kxlib::Result;
using kxlib::Status;

Result<std::optional<LoadedWorkspace>> find_workspace(store::Tx& tx, std::string_view name) {
    return store::find_workspace_row(tx, name);
}

Status check_workspace_use(const Caller& caller, const LoadedWorkspace& workspace) {
    // An unlocked workspace is open to anyone; a locked one is open only to the caller whose id
    // matches owner_id, and any other caller gets a Conflict.
    if (workspace.locked() && workspace.owner_id != caller.id)
        return kxlib::fail("workspace " + workspace.item.name + " is locked by its owner " + workspace.item.user +
                           "; only the owner can use it.",
                           kxlib::ErrorKind::Conflict);
    return {};
}

Result<LoadedWorkspace> load_usable_workspace(store::Tx& tx, const Caller& caller, std::string_view name) {
    if (name.empty()) return kxlib::fail("no workspace given: the request's workspace name is empty.");
    auto found = KX_TRY(find_workspace(tx, name));
    if (!found) return kxlib::fail("workspace " + std::string(name) + " does not exist.", kxlib::ErrorKind::NotFound);
    KX_CHECK(check_workspace_use(caller, *found));
    return std::move(*found);
}

Result<BoundWorkspace> bind_workspace(store::Tx& tx, const Caller& caller, std::string_view name) {
    LoadedWorkspace loaded = KX_TRY(load_usable_workspace(tx, caller, name));
    BoundWorkspace ws;
    // The mapping is parsed before item is moved out, since parse_mapping reads loaded.item.
    ws.table = kxlib::parse_mapping(loaded.item);
    ws.item = std::move(loaded.item);
    ws.owner_id = loaded.owner_id;
    return ws;
}

}  // namespace kxs::depot
