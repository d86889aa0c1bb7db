#pragma once
// Pending lists and changes: create, edit the description, delete, list, and
// query their status and contents. Each command is one request and one reply.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kxclib/identity.h"

namespace kxclib {

// The request of change_new, change_edit, change_delete, change_list and
// change_list_status.
struct ChangeRequest {
    std::string user, host, uid, workspace;
    std::vector<std::int64_t> change_list;
    std::string desc;
    std::int64_t status = 0;
    std::string query_user, query_workspace, query_host;
    std::int64_t max_number = 500;
    std::int64_t offset = 0;
    bool descending = false;
};
KX_RECORD(ChangeRequest, user, host, uid, workspace, change_list, desc, status, query_user, query_workspace,
          query_host, max_number, offset, descending)

struct ChangeQueryRequest {
    std::string user, host, uid;
    std::vector<std::int64_t> change_list;
};
KX_RECORD(ChangeQueryRequest, user, host, uid, change_list)

struct PendingQueryRequest {
    std::string user, host, uid;
    std::vector<std::int64_t> pending_list;
};
KX_RECORD(PendingQueryRequest, user, host, uid, pending_list)

struct ChangeInfo {
    std::int64_t change = 0;
    std::optional<std::int64_t> status;
    std::optional<std::string> user, host, workspace, desc;
    std::optional<std::int64_t> time;
};
KX_RECORD(ChangeInfo, change, status, user, host, workspace, desc, time)

struct ChangeFileItem {
    std::optional<std::string> arc_file;
    std::optional<std::int64_t> version;
    std::optional<std::string> op;
};
KX_RECORD(ChangeFileItem, arc_file, version, op)

struct ChangeFileInfo {
    std::int64_t change = 0;
    std::string user, host, workspace;
    std::optional<std::string> desc;
    std::optional<std::int64_t> time;
    std::vector<ChangeFileItem> change_file_list;
};
KX_RECORD(ChangeFileInfo, change, user, host, workspace, desc, time, change_file_list)

struct PendingFileInfo {
    std::int64_t change = 0;
    std::string user, host, workspace;
    std::optional<std::string> desc;
    std::optional<std::int64_t> time;
    std::vector<std::string> file_list;
};
KX_RECORD(PendingFileInfo, change, user, host, workspace, desc, time, file_list)

// The filters of change_list.
struct ChangeListQuery {
    std::int64_t status = 1;
    std::string query_user, query_workspace, query_host;
    std::int64_t max_number = 500;
    std::int64_t offset = 0;
    bool descending = false;
};

struct ChangeEditResult {
    std::vector<std::int64_t> updated_changes;
    std::string desc;
};

// A signed 64-bit decimal with an optional leading sign and nothing else.
Result<std::int64_t> parse_decimal(std::string_view text);

Result<std::int64_t> change_new(const Identity& id, const std::string& desc);
Result<ChangeEditResult> change_edit(const Identity& id, const std::vector<std::int64_t>& change_list,
                                     const std::string& desc);
Result<std::vector<std::int64_t>> change_delete(const Identity& id, const std::vector<std::int64_t>& change_list);
Result<std::vector<std::int64_t>> change_list(const Identity& id, const ChangeListQuery& query);
Result<std::vector<ChangeInfo>> change_list_status(const Identity& id, const std::vector<std::int64_t>& change_list);
Result<std::vector<ChangeFileInfo>> changelist_query(const Identity& id, const std::vector<std::int64_t>& change_list);
Result<std::vector<PendingFileInfo>> pendinglist_query(const Identity& id,
                                                       const std::vector<std::int64_t>& pending_list);
// The "Ok" detail of the pending-list query, not yet decoded.
Result<std::string> pendinglist_query_detail(const Identity& id, const std::vector<std::int64_t>& pending_list);

}  // namespace kxclib
