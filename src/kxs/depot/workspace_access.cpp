#include "kxs/depot/workspace_access.h"

namespace kxs {

Result<BoundWorkspace> load_workspace(Tx& tx, const Caller& caller, std::string_view name) {
    if (name.empty()) return kxlib::fail("workspace is empty");
    auto row = KX_TRY(tx.query_one(
        "SELECT w.id, w.name, w.root, w.mapping, w.description, w.lock, u.name, w.host, w.time, w.owner_id "
        "FROM workspaces w JOIN users u ON u.id = w.owner_id WHERE w.name = ?",
        {std::string(name)}));
    if (!row) return kxlib::fail("workspace " + std::string(name) + " does not exist.");
    BoundWorkspace ws;
    ws.item = kxlib::WorkspaceItem{row->integer(0), row->text(1), row->text(2), row->text(3), row->text(4),
                                   row->integer(5), row->text(6), row->text(7), row->integer(8)};
    ws.owner_id = row->integer(9);
    if (ws.item.lock == 1 && ws.owner_id != caller.id)
        return kxlib::fail("workspace " + ws.item.name + " is locked by its owner " + ws.item.user + ".");
    ws.table = kxlib::parse_mapping(ws.item);
    return ws;
}

}  // namespace kxs
