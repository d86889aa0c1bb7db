/*
 * Declares SyncRequest, which selects files by change_list, path_list and rgx within a workspace
 * and carries a force flag that holds false unless it is set.
 */
#pragma once
// The records of the sync exchange.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kxlib/records.h"
#include "kxproto/shared_records.h"

namespace kxproto {

struct SyncRequest {
    Header header;
    std::vector<std::int64_t> change_list;
    bool force = false;
    std::string workspace;
    std::vector<std::string> path_list;
    std::string rgx;
};
KX_RECORD(SyncRequest, header, change_list, force, workspace, path_list, rgx)

}  // namespace kxproto
