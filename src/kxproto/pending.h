/*
 * Declares the pending command records: PendingRequest, whose new_pending holds -1 unless it is
 * set, and PendingInfo, which returns a new_pending together with arc_file_list.
 */
#pragma once
// The records of the pending exchange.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kxlib/records.h"
#include "kxproto/shared_records.h"

namespace kxproto {

struct PendingRequest {
    Header header;
    std::string workspace;
    std::vector<std::int64_t> pendinglist;
    std::vector<std::string> path_list;
    std::int64_t new_pending = -1;
    std::string rgx;
};
KX_RECORD(PendingRequest, header, workspace, pendinglist, path_list, new_pending, rgx)

struct PendingInfo {
    std::int64_t new_pending = 0;
    std::vector<std::string> arc_file_list;
};
KX_RECORD(PendingInfo, new_pending, arc_file_list)

}  // namespace kxproto
