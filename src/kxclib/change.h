#pragma once
// Pending lists and changes: create, edit the description, delete, list, and
// query their status and contents. Each command is one request and one reply.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kxclib/identity.h"
#include "kxproto/change.h"

namespace kxclib {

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
kxlib::Result<std::int64_t> parse_decimal(std::string_view text);

kxlib::Result<std::int64_t> change_new(const Identity& id, const std::string& desc);
kxlib::Result<ChangeEditResult> change_edit(const Identity& id, const std::vector<std::int64_t>& change_list,
                                            const std::string& desc);
kxlib::Result<std::vector<std::int64_t>> change_delete(const Identity& id,
                                                       const std::vector<std::int64_t>& change_list);
kxlib::Result<std::vector<std::int64_t>> change_list(const Identity& id, const ChangeListQuery& query);
kxlib::Result<std::vector<kxproto::ChangeInfo>> change_list_status(const Identity& id,
                                                                   const std::vector<std::int64_t>& change_list);
kxlib::Result<std::vector<kxproto::ChangeFileInfo>> changelist_query(const Identity& id,
                                                                     const std::vector<std::int64_t>& change_list);
kxlib::Result<std::vector<kxproto::PendingFileInfo>> pendinglist_query(const Identity& id,
                                                                       const std::vector<std::int64_t>& pending_list);
// The "Ok" detail of the pending-list query, not yet decoded.
kxlib::Result<std::string> pendinglist_query_detail(const Identity& id, const std::vector<std::int64_t>& pending_list);

}  // namespace kxclib
