#pragma once
// Workspaces: their rows, with their mapping and options (the workspaces
// table). What a workspace holds and has open belongs to the depot's tables.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kxlib/mapping.h"
#include "kxlib/records.h"
#include "kxs/store/meta_store.h"

namespace kxs::store {

// The values of a workspace's `lock` option, stored and sent as its number.
enum class WorkspaceLock : std::int64_t {
    Unlocked = 0,
    Locked = 1,  // usable only by its owner
};
KX_ENUM_NAMES(WorkspaceLock, "Unlocked", "Locked")
// The lock a stored or sent number names, or nothing for another number.
std::optional<WorkspaceLock> workspace_lock_from(std::int64_t number);

struct WorkspaceRecord {
    kxlib::WorkspaceItem item;  // as workspace_query answers it: item.id is the row id, item.user the owner's name
    std::int64_t owner_id = 0;

    bool locked() const { return item.lock == static_cast<std::int64_t>(WorkspaceLock::Locked); }
};
KX_RECORD(WorkspaceRecord, item, owner_id)

kxlib::Result<std::optional<WorkspaceRecord>> find_workspace_row(Tx& tx, std::string_view name);

enum class Order { Ascending, Descending };
// Workspaces in the order they were added, `limit` of them from `offset` on.
kxlib::Result<std::vector<WorkspaceRecord>> list_workspaces(Tx& tx, Order order, std::int64_t limit,
                                                            std::int64_t offset);

// A new workspace's settings and origin.
struct NewWorkspace {
    std::string name, root, mapping, description;
    WorkspaceLock lock = WorkspaceLock::Unlocked;
    std::int64_t owner_id = 0;
    std::string host;
    std::int64_t time = 0;
};
KX_RECORD(NewWorkspace, name, root, mapping, description, lock, owner_id, host, time)
kxlib::Status add_workspace(Tx& tx, const NewWorkspace& workspace);

// What an edit sets; an absent member stays as it is.
struct WorkspaceChanges {
    std::optional<std::string> name;  // its pending lists follow; submitted changes keep the old name
    std::optional<std::string> root;
    std::optional<std::string> mapping;
    std::optional<std::string> description;
    std::optional<WorkspaceLock> lock;
};
kxlib::Status update_workspace(Tx& tx, std::int64_t id, const WorkspaceChanges& changes);

// Work in progress that keeps a workspace from being deleted.
struct WorkspaceWork {
    std::int64_t open_files = 0;
    std::int64_t locks = 0;
    bool any() const { return open_files || locks; }
};
kxlib::Result<WorkspaceWork> workspace_work(Tx& tx, std::int64_t id);
// Deletes the workspace with what it holds and its default pending list; its
// pending lists and changes stay, no longer tied to a workspace.
kxlib::Status delete_workspace(Tx& tx, std::int64_t id);

}  // namespace kxs::store
