#include "kxs/depot/workspace_access.h"

#include "kxs/commands/workspace_access.h"

namespace kxs {

using kxlib::Result;

Result<BoundWorkspace> bind_workspace(Tx& tx, const Caller& caller, std::string_view name) {
    LoadedWorkspace loaded = KX_TRY(load_usable_workspace(tx, caller, name));
    BoundWorkspace ws;
    ws.table = kxlib::parse_mapping(loaded.item);
    ws.item = std::move(loaded.item);
    ws.owner_id = loaded.owner_id;
    return ws;
}

}  // namespace kxs
