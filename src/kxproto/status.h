/*
 * Declares the status command records: StatusRequest selects files by path_list and rgx within a
 * workspace, and each StatusItem describes one arc_file.
 */
#pragma once
// The records of the status exchange.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kxlib/records.h"
#include "kxproto/shared_records.h"

namespace kxproto {

struct StatusRequest {
    Header header;
    std::string workspace;
    std::vector<std::string> path_list;
    std::string rgx;
};
KX_RECORD(StatusRequest, header, workspace, path_list, rgx)

// Times are milliseconds since the Unix epoch.
struct StatusItem {
    // Only arc_file is always present. Every other member is optional, so a reader must allow for
    // any of them being absent.
    std::string arc_file;
    std::optional<std::string> client_file;
    std::optional<std::int64_t> self_edit_pending;
    std::optional<std::string> self_edit_op;
    std::optional<std::vector<std::int64_t>> other_edit_pending_list;
    std::optional<std::vector<std::string>> other_edit_op_list;
    std::optional<std::vector<HostItem>> other_edit_host_item_list;
    // The record keeps self_lock_pending and other_lock_pending apart, and it carries the other
    // lock's HostItem separately in other_lock_host_item.
    std::optional<std::int64_t> self_lock_pending;
    std::optional<std::int64_t> other_lock_pending;
    std::optional<HostItem> other_lock_host_item;
    std::optional<std::int64_t> version_count;
    std::optional<std::int64_t> mod_time;
    std::optional<std::int64_t> version;
    std::optional<std::string> hash;
    // size is the only unsigned number in the record; the times, ids and versions are signed
    // 64-bit values.
    std::optional<std::uint64_t> size;
    std::optional<std::int64_t> change;
    std::optional<std::int64_t> submit_time;
    std::optional<bool> last_is_deleted;
};
KX_RECORD(StatusItem, arc_file, client_file, self_edit_pending, self_edit_op, other_edit_pending_list,
          other_edit_op_list, other_edit_host_item_list, self_lock_pending, other_lock_pending,
          other_lock_host_item, version_count, mod_time, version, hash, size, change, submit_time,
          last_is_deleted)

}  // namespace kxproto
