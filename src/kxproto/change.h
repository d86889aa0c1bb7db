#pragma once
// The records of the change exchange.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kxlib/records.h"
#include "kxproto/shared_records.h"

namespace kxproto {

// The request of change_new, change_edit, change_delete, change_list and
// change_list_status.
struct ChangeRequest {
    Header header;
    std::string workspace;
    std::vector<std::int64_t> change_list;
    std::string desc;
    std::int64_t status = 0;
    std::string query_user, query_workspace, query_host;
    std::int64_t max_number = 500;
    std::int64_t offset = 0;
    bool descending = false;
};
KX_RECORD(ChangeRequest, header, workspace, change_list, desc, status, query_user, query_workspace,
          query_host, max_number, offset, descending)

struct ChangeQueryRequest {
    Header header;
    std::vector<std::int64_t> change_list;
};
KX_RECORD(ChangeQueryRequest, header, change_list)

struct PendingQueryRequest {
    Header header;
    std::vector<std::int64_t> pending_list;
};
KX_RECORD(PendingQueryRequest, header, pending_list)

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

// Who made a change or pending list, where and when; the records that list a
// change's files carry it in place, ahead of their file list.
struct ChangeHead {
    std::int64_t change = 0;
    std::string user, host, workspace;
    std::optional<std::string> desc;
    std::optional<std::int64_t> time;
};
KX_RECORD(ChangeHead, change, user, host, workspace, desc, time)
KX_INLINE_RECORD(ChangeHead)

struct ChangeFileInfo {
    ChangeHead head;
    std::vector<ChangeFileItem> change_file_list;
};
KX_RECORD(ChangeFileInfo, head, change_file_list)

struct PendingFileInfo {
    ChangeHead head;
    std::vector<std::string> file_list;
};
KX_RECORD(PendingFileInfo, head, file_list)

}  // namespace kxproto
