#include "kxs/depot/workspace_access.h"

#include "kxs/commands/workspace_access.h"

namespace kxs {

Result<BoundWorkspace> bind_workspace(Tx& tx, const Caller& caller, std::string_view name) {
    LoadedWorkspace loaded = KX_TRY(load_workspace(tx, caller, name));
    BoundWorkspace ws{std::move(loaded.item), loaded.owner_id, {}};
    ws.table = kxlib::parse_mapping(ws.item);
    return ws;
}

}  // namespace kxs
