#pragma once
// pending: moves opened files to another pending list.
#include <cstdint>
#include <string>
#include <vector>

#include "kxclib/identity.h"

namespace kxclib {

struct PendingRequest {
    std::string user, host, uid, workspace;
    std::vector<std::int64_t> pendinglist;
    std::vector<std::string> path_list;
    std::int64_t new_pending = -1;
    std::string rgx;
};
KX_RECORD(PendingRequest, user, host, uid, workspace, pendinglist, path_list, new_pending, rgx)

struct PendingInfo {
    std::int64_t new_pending = 0;
    std::vector<std::string> arc_file_list;
};
KX_RECORD(PendingInfo, new_pending, arc_file_list)

Result<PendingInfo> pending(const Identity& id, const std::vector<std::string>& path_list,
                            const std::vector<std::int64_t>& pendinglist, std::int64_t new_pending,
                            const std::string& rgx);

}  // namespace kxclib
