/*
 * Stores and reads workspaces. Each query starts from workspace_select, which joins users to give
 * the owner's name, and workspace_from_row reads its columns by position. The lock is stored as
 * the enum's integer, and workspace_lock_from turns any other value into nullopt. update_workspace
 * issues one UPDATE for each field that is set. A rename also rewrites the workspace name copied
 * into the workspace's pending changes, so those changes show the new name.
 */
#include "kxs/store/workspaces.h"

namespace kxs::store {

using kxlib::Result;
using kxlib::Status;
namespace {

// The column order here fixes the indexes 0 to 9 used in workspace_from_row, so the two must
// change together.
constexpr std::string_view workspace_select =
    "SELECT w.id, w.name, w.root, w.mapping, w.description, w.lock, u.name, w.host, w.time, w.owner_id"
    " FROM workspaces w JOIN users u ON u.id = w.owner_id";

// The status of a change that is still a pending list.
constexpr std::int64_t pending_status = 0;

// Index 6 is the user name from the join; index 9, the owner's id, is kept outside item.
WorkspaceRecord workspace_from_row(const Row& row) {
    WorkspaceRecord w;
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

// Writes the enum's underlying value; workspace_lock_from maps it back and yields nullopt for any
// number matching neither value.
std::int64_t stored(WorkspaceLock lock) { return static_cast<std::int64_t>(lock); }

}  // namespace

std::optional<WorkspaceLock> workspace_lock_from(std::int64_t number) {
    if (number == stored(WorkspaceLock::Unlocked)) return WorkspaceLock::Unlocked;
    if (number == stored(WorkspaceLock::Locked)) return WorkspaceLock::Locked;
    return std::nullopt;
}

Result<std::optional<WorkspaceRecord>> find_workspace_row(Tx& tx, std::string_view name) {
    auto row = KX_TRY(tx.query_one(std::string(workspace_select) + " WHERE w.name = ?", {std::string(name)}));
    if (!row) return std::optional<WorkspaceRecord>();
    return std::optional<WorkspaceRecord>(workspace_from_row(*row));
}

Result<std::vector<WorkspaceRecord>> list_workspaces(Tx& tx, Order order, std::int64_t limit, std::int64_t offset) {
    // The pages follow id order. For example, limit 10 with offset 20 returns the 21st to 30th
    // workspaces.
    std::string sql = std::string(workspace_select) + " ORDER BY w.id" +
                      (order == Order::Descending ? " DESC" : "") + " LIMIT ? OFFSET ?";
    std::vector<WorkspaceRecord> out;
    for (const Row& r : KX_TRY(tx.query(sql, {limit, offset}))) out.push_back(workspace_from_row(r));
    return out;
}

Status add_workspace(Tx& tx, const NewWorkspace& w) {
    return tx.exec(
        "INSERT INTO workspaces (name, root, mapping, description, lock, owner_id, host, time) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {w.name, w.root, w.mapping, w.description, stored(w.lock), w.owner_id, w.host, w.time});
}

Status update_workspace(Tx& tx, std::int64_t id, const WorkspaceChanges& c) {
    if (c.name) {
        KX_CHECK(tx.exec("UPDATE workspaces SET name = ? WHERE id = ?", {*c.name, id}));
        // Only changes whose status is pending_status take the new name; submitted changes keep
        // the one they were made under.
        KX_CHECK(tx.exec("UPDATE changes SET workspace_name = ? WHERE workspace_id = ? AND status = ?",
                         {*c.name, id, pending_status}));
    }
    if (c.root) KX_CHECK(tx.exec("UPDATE workspaces SET root = ? WHERE id = ?", {*c.root, id}));
    if (c.mapping) KX_CHECK(tx.exec("UPDATE workspaces SET mapping = ? WHERE id = ?", {*c.mapping, id}));
    if (c.description) KX_CHECK(tx.exec("UPDATE workspaces SET description = ? WHERE id = ?", {*c.description, id}));
    if (c.lock) KX_CHECK(tx.exec("UPDATE workspaces SET lock = ? WHERE id = ?", {stored(*c.lock), id}));
    return {};
}

Result<WorkspaceWork> workspace_work(Tx& tx, std::int64_t id) {
    // Two scalar subqueries in one row: the count of opened files, then the count of locks.
    auto row = KX_TRY(tx.query_one(
        "SELECT (SELECT count(*) FROM opened WHERE workspace_id = ?), (SELECT count(*) FROM locks WHERE workspace_id = ?)",
        {id, id}));
    // With no row, both counts stay at the default values of WorkspaceWork.
    if (!row) return WorkspaceWork{};
    return WorkspaceWork{row->integer(0), row->integer(1)};
}

Status delete_workspace(Tx& tx, std::int64_t id) { return tx.exec("DELETE FROM workspaces WHERE id = ?", {id}); }

}  // namespace kxs::store
