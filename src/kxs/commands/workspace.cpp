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
#include "kxs/depot/workspace_access.h"
#include "kxs/store/workspaces.h"

namespace kxs::commands {

using kxlib::Result;
using kxlib::Status;
using kxproto::MsgKind;

namespace {

using kxlib::WorkspaceItem;
using kxproto::WorkspaceRequest;

// Only empty names and ASCII control characters (below 0x20, and DEL) are refused; the cast to
// unsigned char keeps bytes of 0x80 and up, which are negative as signed char, from counting as
// control characters.
Status check_workspace_name(std::string_view name) {
    if (name.empty()) return kxlib::fail("the workspace name is empty.");
    for (char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return kxlib::fail("the workspace name holds control characters.");
    return {};
}

// What workspace_edit's lock takes to leave the lock as it is.
constexpr std::int64_t lock_unchanged = -1;

// Accepts any value store::workspace_lock_from maps, plus -1 only when unchanged_allowed. Example:
// check_lock(-1, false) fails with "lock must be 0 (unlocked) or 1 (locked), not -1."
Status check_lock(std::int64_t lock, bool unchanged_allowed) {
    if (store::workspace_lock_from(lock) || (unchanged_allowed && lock == lock_unchanged)) return {};
    return kxlib::fail("lock must be 0 (unlocked) or 1 (locked)" +
                       std::string(unchanged_allowed ? " or -1 (unchanged)" : "") + ", not " + std::to_string(lock) +
                       ".");
}

Result<depot::LoadedWorkspace> existing_workspace(store::Tx& tx, const std::string& name) {
    // An empty name fails before any lookup.
    if (name.empty()) return kxlib::fail("the workspace name is empty.");
    auto found = KX_TRY(depot::find_workspace(tx, name));
    if (!found) return kxlib::fail("workspace " + name + " does not exist.", kxlib::ErrorKind::NotFound);
    return std::move(*found);
}

// The owner may change a workspace; others need Admin on "//".
Status require_owner_or_admin(store::Tx& tx, const Caller& caller, const depot::LoadedWorkspace& w,
                              std::string_view action) {
    // The owner test comes first, so is_admin is only queried for callers who do not own the
    // workspace.
    if (w.owner_id == caller.id || KX_TRY(is_admin(tx, caller))) return {};
    return kxlib::fail("permission denied: workspace " + w.item.name + " belongs to user " + w.item.user + "; " +
                       std::string(action) + " it needs Admin on //.");
}

}  // namespace

Status workspace_add(Context& ctx, WorkspaceRequest req) {
    // Name and lock are checked before the write transaction opens; the dereference of
    // workspace_lock_from below relies on check_lock(req.lock, false) having passed, which also
    // rules out -1.
    KX_CHECK(check_workspace_name(req.name));
    KX_CHECK(check_lock(req.lock, false));
    auto tx = KX_TRY(ctx.meta.write());
    // The existence test and the insert share one transaction.
    if (KX_TRY(depot::find_workspace(*tx, req.name)))
        return kxlib::fail("workspace " + req.name + " already exists.", kxlib::ErrorKind::Conflict);
    // The new workspace is owned by the caller and stamped with the caller's host and the current
    // time in milliseconds.
    KX_CHECK(store::add_workspace(*tx, store::NewWorkspace{.name = req.name,
                                             .root = req.root,
                                             .mapping = req.mapping,
                                             .description = req.desc,
                                             .lock = *store::workspace_lock_from(req.lock),
                                             .owner_id = ctx.caller.id,
                                             .host = ctx.caller.host,
                                             .time = kxlib::platform::now_ms()}));
    KX_CHECK(tx->commit());
    return ctx.reply(MsgKind::Ok, "workspace " + req.name + " added.");
}

Status workspace_delete(Context& ctx, WorkspaceRequest req) {
    auto tx = KX_TRY(ctx.meta.write());
    depot::LoadedWorkspace w = KX_TRY(existing_workspace(*tx, req.name));
    KX_CHECK(require_owner_or_admin(*tx, ctx.caller, w, "deleting"));
    // Open files are work in progress: deleting the workspace would drop them.
    store::WorkspaceWork work = KX_TRY(store::workspace_work(*tx, w.item.id));
    // Both counts are reported, even when one of them is zero.
    if (work.any())
        return kxlib::fail("workspace " + w.item.name + " still has " + std::to_string(work.open_files) +
                           " open file(s) and " + std::to_string(work.locks) +
                           " lock(s); revert or submit them first.");
    // What the workspace holds and its default pending list go with it; its
    // pending lists and changes stay, no longer tied to a workspace.
    KX_CHECK(store::delete_workspace(*tx, w.item.id));
    KX_CHECK(tx->commit());
    return ctx.reply(MsgKind::Ok, "workspace " + w.item.name + " deleted.");
}

// "" (and -1 for lock) leave a setting unchanged.
Status workspace_edit(Context& ctx, WorkspaceRequest req) {
    KX_CHECK(check_lock(req.lock, true));
    auto tx = KX_TRY(ctx.meta.write());
    depot::LoadedWorkspace w = KX_TRY(existing_workspace(*tx, req.name));
    KX_CHECK(require_owner_or_admin(*tx, ctx.caller, w, "editing"));
    // A new_name equal to the current name is not a rename: it skips the name and clash checks and
    // counts as no change.
    bool rename = !req.new_name.empty() && req.new_name != w.item.name;
    if (rename) {
        KX_CHECK(check_workspace_name(req.new_name));
        if (KX_TRY(depot::find_workspace(*tx, req.new_name)))
            return kxlib::fail("workspace " + req.new_name + " already exists.", kxlib::ErrorKind::Conflict);
    }
    // Example: new_name equal to the current name, root, mapping and desc empty and lock -1
    // replies "nothing to change" without writing; commit is never reached.
    if (!rename && req.root.empty() && req.mapping.empty() && req.desc.empty() && req.lock == lock_unchanged)
        return ctx.reply(MsgKind::Ok, "workspace " + w.item.name + ": nothing to change.");

    store::WorkspaceChanges changes;
    if (rename) changes.name = req.new_name;
    if (!req.root.empty()) changes.root = req.root;
    if (!req.mapping.empty()) changes.mapping = req.mapping;
    if (!req.desc.empty()) changes.description = req.desc;
    // Only set once check_lock above has accepted the value.
    if (req.lock != lock_unchanged) changes.lock = store::workspace_lock_from(req.lock);
    KX_CHECK(store::update_workspace(*tx, w.item.id, changes));
    KX_CHECK(tx->commit());
    // w.item.name was loaded before the update, so the reply names the old name and then the new
    // one.
    if (rename) return ctx.reply(MsgKind::Ok, "workspace " + w.item.name + " updated; it is now " + req.new_name + ".");
    return ctx.reply(MsgKind::Ok, "workspace " + w.item.name + " updated.");
}

// Also the workspace fetch every file command starts with. A locked workspace
// of another user is refused, except to an administrator.
Status workspace_query(Context& ctx, WorkspaceRequest req) {
    auto tx = KX_TRY(ctx.meta.read());
    depot::LoadedWorkspace w = KX_TRY(existing_workspace(*tx, req.name));
    // The use check comes first; is_admin is consulted only when it fails, and for a non-admin its
    // failure status is returned unchanged.
    if (auto usable = depot::check_workspace_use(ctx.caller, w); !usable && !KX_TRY(is_admin(*tx, ctx.caller)))
        return usable;
    return ctx.reply(MsgKind::Ok, kxlib::json::to_json(w.item));
}

// Every workspace, in the order they were added (newest first when descending).
Status workspace_list(Context& ctx, WorkspaceRequest req) {
    // Negative paging values are refused before any transaction opens; zero values pass to
    // list_workspaces as given.
    if (req.max_number < 0) return kxlib::fail("max_number must not be negative.");
    if (req.offset < 0) return kxlib::fail("offset must not be negative.");
    auto tx = KX_TRY(ctx.meta.read());
    auto order = req.descending ? store::Order::Descending : store::Order::Ascending;
    std::vector<WorkspaceItem> items;
    for (store::WorkspaceRecord& w : KX_TRY(store::list_workspaces(*tx, order, req.max_number, req.offset)))
        items.push_back(std::move(w.item));
    return ctx.reply(MsgKind::Ok, kxlib::json::to_json(items));
}

}  // namespace kxs::commands
