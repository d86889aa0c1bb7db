// workspace_add, workspace_delete, workspace_edit, workspace_query, workspace_list.
// A workspace belongs to the user who added it; others need Admin on "//" to
// edit or delete it.
#include <string>
#include <vector>

#include "kxlib/mapping.h"
#include "kxlib/platform/platform.h"
#include "kxproto/workspace.h"
#include "kxs/commands/admin_rules.h"
#include "kxs/commands/commands.h"
#include "kxs/commands/workspace_access.h"

namespace kxs::commands {

using kxlib::Result;
using kxlib::Status;
using kxproto::MsgKind;

namespace {

using kxlib::WorkspaceItem;
using kxproto::WorkspaceRequest;

Status check_workspace_name(std::string_view name) {
    if (name.empty()) return kxlib::fail("the workspace name is empty.");
    for (char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return kxlib::fail("the workspace name holds control characters.");
    return {};
}

Status check_lock(std::int64_t lock, bool unchanged_allowed) {
    if (lock == 0 || lock == 1 || (unchanged_allowed && lock == -1)) return {};
    return kxlib::fail("lock must be 0 (unlocked) or 1 (locked)" +
                       std::string(unchanged_allowed ? " or -1 (unchanged)" : "") + ", not " + std::to_string(lock) +
                       ".");
}

Result<LoadedWorkspace> existing_workspace(Tx& tx, const std::string& name) {
    if (name.empty()) return kxlib::fail("the workspace name is empty.");
    auto found = KX_TRY(find_workspace(tx, name));
    if (!found) return kxlib::fail("workspace " + name + " does not exist.");
    return std::move(*found);
}

// The owner may change a workspace; others need Admin on "//".
Status require_owner_or_admin(Tx& tx, const Caller& caller, const LoadedWorkspace& w, std::string_view action) {
    if (w.owner_id == caller.id || KX_TRY(is_admin(tx, caller))) return {};
    return kxlib::fail("permission denied: workspace " + w.item.name + " belongs to user " + w.item.user + "; " +
                       std::string(action) + " it needs Admin on //.");
}

}  // namespace

Status workspace_add(Context& ctx, WorkspaceRequest req) {
    KX_CHECK(check_workspace_name(req.name));
    KX_CHECK(check_lock(req.lock, false));
    auto tx = KX_TRY(ctx.meta.write());
    if (KX_TRY(find_workspace(*tx, req.name))) return kxlib::fail("workspace " + req.name + " already exists.");
    KX_CHECK(tx->exec("INSERT INTO workspaces (name, root, mapping, description, lock, owner_id, host, time) "
                      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                      {req.name, req.root, req.mapping, req.desc, req.lock, ctx.caller.id, ctx.caller.host,
                       kxlib::platform::now_ms()}));
    KX_CHECK(tx->commit());
    return ctx.reply(MsgKind::Ok, "workspace " + req.name + " added.");
}

Status workspace_delete(Context& ctx, WorkspaceRequest req) {
    auto tx = KX_TRY(ctx.meta.write());
    LoadedWorkspace w = KX_TRY(existing_workspace(*tx, req.name));
    KX_CHECK(require_owner_or_admin(*tx, ctx.caller, w, "deleting"));
    // Open files are work in progress: deleting the workspace would drop them.
    auto open = KX_TRY(tx->query_one("SELECT (SELECT count(*) FROM opened WHERE workspace_id = ?),"
                                     " (SELECT count(*) FROM locks WHERE workspace_id = ?)",
                                     {w.item.id, w.item.id}));
    if (open && (open->integer(0) || open->integer(1)))
        return kxlib::fail("workspace " + w.item.name + " still has " + std::to_string(open->integer(0)) +
                           " open file(s) and " + std::to_string(open->integer(1)) +
                           " lock(s); revert or submit them first.");
    // What the workspace holds and its default pending list go with it; its
    // pending lists and changes stay, no longer tied to a workspace.
    KX_CHECK(tx->exec("DELETE FROM workspaces WHERE id = ?", {w.item.id}));
    KX_CHECK(tx->commit());
    return ctx.reply(MsgKind::Ok, "workspace " + w.item.name + " deleted.");
}

// "" (and -1 for lock) leave a setting unchanged.
Status workspace_edit(Context& ctx, WorkspaceRequest req) {
    KX_CHECK(check_lock(req.lock, true));
    auto tx = KX_TRY(ctx.meta.write());
    LoadedWorkspace w = KX_TRY(existing_workspace(*tx, req.name));
    KX_CHECK(require_owner_or_admin(*tx, ctx.caller, w, "editing"));
    bool rename = !req.new_name.empty() && req.new_name != w.item.name;
    if (rename) {
        KX_CHECK(check_workspace_name(req.new_name));
        if (KX_TRY(find_workspace(*tx, req.new_name)))
            return kxlib::fail("workspace " + req.new_name + " already exists.");
    }
    if (!rename && req.root.empty() && req.mapping.empty() && req.desc.empty() && req.lock == -1)
        return ctx.reply(MsgKind::Ok, "workspace " + w.item.name + ": nothing to change.");

    if (rename) {
        KX_CHECK(tx->exec("UPDATE workspaces SET name = ? WHERE id = ?", {req.new_name, w.item.id}));
        // Pending lists follow their workspace's name; submitted changes keep the name they were made under.
        KX_CHECK(tx->exec("UPDATE changes SET workspace_name = ? WHERE workspace_id = ? AND status = 0",
                          {req.new_name, w.item.id}));
    }
    if (!req.root.empty()) KX_CHECK(tx->exec("UPDATE workspaces SET root = ? WHERE id = ?", {req.root, w.item.id}));
    if (!req.mapping.empty())
        KX_CHECK(tx->exec("UPDATE workspaces SET mapping = ? WHERE id = ?", {req.mapping, w.item.id}));
    if (!req.desc.empty())
        KX_CHECK(tx->exec("UPDATE workspaces SET description = ? WHERE id = ?", {req.desc, w.item.id}));
    if (req.lock != -1) KX_CHECK(tx->exec("UPDATE workspaces SET lock = ? WHERE id = ?", {req.lock, w.item.id}));
    KX_CHECK(tx->commit());
    if (rename) return ctx.reply(MsgKind::Ok, "workspace " + w.item.name + " updated; it is now " + req.new_name + ".");
    return ctx.reply(MsgKind::Ok, "workspace " + w.item.name + " updated.");
}

// Also the workspace fetch every file command starts with. A locked workspace
// of another user is refused, except to an administrator.
Status workspace_query(Context& ctx, WorkspaceRequest req) {
    auto tx = KX_TRY(ctx.meta.read());
    LoadedWorkspace w = KX_TRY(existing_workspace(*tx, req.name));
    if (auto usable = check_workspace_use(ctx.caller, w); !usable && !KX_TRY(is_admin(*tx, ctx.caller)))
        return usable;
    return ctx.reply(MsgKind::Ok, kxlib::json::to_json(w.item));
}

// Every workspace, in the order they were added (newest first when descending).
Status workspace_list(Context& ctx, WorkspaceRequest req) {
    if (req.max_number < 0) return kxlib::fail("max_number must not be negative.");
    if (req.offset < 0) return kxlib::fail("offset must not be negative.");
    auto tx = KX_TRY(ctx.meta.read());
    std::string sql = "SELECT " + std::string(workspace_columns) +
                      " FROM workspaces w JOIN users u ON u.id = w.owner_id ORDER BY w.id" +
                      (req.descending ? " DESC" : "") + " LIMIT ? OFFSET ?";
    std::vector<WorkspaceItem> items;
    for (const Row& r : KX_TRY(tx->query(sql, {req.max_number, req.offset})))
        items.push_back(workspace_from_row(r).item);
    return ctx.reply(MsgKind::Ok, kxlib::json::to_json(items));
}

}  // namespace kxs::commands
