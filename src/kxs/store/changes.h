#pragma once
// The `changes` table (changes and pending lists, one number sequence; a
// number is never issued twice) and `default_pending`, the pending list that
// number -1 means per user and workspace.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kxlib/records.h"
#include "kxs/store/depot_kinds.h"
#include "kxs/store/meta_store.h"

namespace kxs::store {

struct ChangeRow {
    std::int64_t id = 0;
    ChangeStatus status = ChangeStatus::Pending;
    std::string description;
    std::int64_t user_id = 0;
    std::string user;  // the owner's name
    std::optional<std::int64_t> workspace_id;
    std::string workspace;
    std::string host;
    std::int64_t created = 0;
    std::optional<std::int64_t> submit_time;

    bool submitted() const { return status == ChangeStatus::Submitted; }
    // Creation; the submit time once submitted.
    std::int64_t time() const { return submitted() && submit_time ? *submit_time : created; }
};
KX_RECORD(ChangeRow, id, status, description, user_id, user, workspace_id, workspace, host, created, submit_time)

kxlib::Result<std::optional<ChangeRow>> change_of(Tx& tx, std::int64_t id);

// A new change or pending list.
struct NewChange {
    ChangeStatus status = ChangeStatus::Pending;
    std::string description;
    std::int64_t user_id = 0;
    std::int64_t workspace_id = 0;
    std::string workspace;
    std::string host;
    std::int64_t time = 0;
    std::optional<std::int64_t> submit_time;
};
KX_RECORD(NewChange, status, description, user_id, workspace_id, workspace, host, time, submit_time)
kxlib::Result<std::int64_t> add_change(Tx& tx, const NewChange& change);

// A pending list becomes a submitted change.
kxlib::Status mark_submitted(Tx& tx, std::int64_t id, const std::string& description, const std::string& host,
                             std::int64_t time);
kxlib::Status set_description(Tx& tx, std::int64_t id, const std::string& description);
// Deletes a pending list, and its place as a default list.
kxlib::Status remove_change(Tx& tx, std::int64_t id);

kxlib::Result<std::optional<std::int64_t>> default_pending_of(Tx& tx, std::int64_t user_id, std::int64_t workspace_id);
kxlib::Status set_default_pending(Tx& tx, std::int64_t user_id, std::int64_t workspace_id, std::int64_t change_id);
// The change is no longer anyone's default pending list.
kxlib::Status clear_default_pending(Tx& tx, std::int64_t change_id);

// Which changes change_list walks; empty texts and no status match all.
struct ChangeFilter {
    std::optional<ChangeStatus> status;
    std::string user, workspace, host;
    bool descending = false;
    // Only numbers after this one in the walk's order (a page's last number).
    std::optional<std::int64_t> after;
    // Applied by the query when set; otherwise the caller windows the rows.
    std::optional<std::int64_t> limit, offset;
};
kxlib::Result<std::vector<std::int64_t>> change_numbers(Tx& tx, const ChangeFilter& filter);

}  // namespace kxs::store
