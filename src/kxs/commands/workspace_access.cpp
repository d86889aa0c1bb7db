/*
 * Loads the workspace a request names and decides whether the caller may use it. find_workspace
 * runs one query joining workspaces to users, and workspace_from_row turns the row into a
 * LoadedWorkspace by column position. load_usable_workspace chains the name check, the lookup and
 * the lock check, and stops at the first refusal.
 */
#include "kxs/commands/workspace_access.h"

#include <string>

namespace kxs {

using kxlib::Result;
using kxlib::Status;

LoadedWorkspace workspace_from_row(const Row& row) {
    LoadedWorkspace w;
    // Indexes follow workspace_columns; index 6 is u.name, the owner's user name, not a workspace
    // column.
    w.item.id = row.integer(0);
    w.item.name = row.text(1);
    w.item.root = row.text(2);
    w.item.mapping = row.text(3);
    w.item.description = row.text(4);
    w.item.lock = row.integer(5);
    w.item.user = row.text(6);
    w.item.host = row.text(7);
    w.item.time = row.integer(8);
    w.owner_id = row.integer(9);
    return w;
}

Result<std::optional<LoadedWorkspace>> find_workspace(Tx& tx, std::string_view name) {
    std::string sql = "SELECT " + std::string(workspace_columns) +
                      " FROM workspaces w JOIN users u ON u.id = w.owner_id WHERE w.name = ?";
    // The name is bound as a parameter, and a workspace that does not exist comes back as an empty
    // optional rather than an error.
    auto row = KX_TRY(tx.query_one(sql, {std::string(name)}));
    if (!row) return std::optional<LoadedWorkspace>();
    return std::optional<LoadedWorkspace>(workspace_from_row(*row));
}

Status check_workspace_use(const Caller& caller, const LoadedWorkspace& workspace) {
    // Only a lock value of exactly 1 refuses. The owner passes even when the workspace is locked.
    if (workspace.item.lock == 1 && workspace.owner_id != caller.id)
        return kxlib::fail("workspace " + workspace.item.name + " is locked by its owner " + workspace.item.user +
                           "; only the owner can use it.");
    return {};
}

Result<LoadedWorkspace> load_usable_workspace(Tx& tx, const Caller& caller, std::string_view name) {
    if (name.empty()) return kxlib::fail("no workspace given: the request's workspace name is empty.");
    auto found = KX_TRY(find_workspace(tx, name));
    if (!found) return kxlib::fail("workspace " + std::string(name) + " does not exist.");
    // A failed check returns its error from here, so a workspace is handed out only after the
    // check passed.
    KX_CHECK(check_workspace_use(caller, *found));
    return std::move(*found);
}

}  // namespace kxs
