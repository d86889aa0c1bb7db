#pragma once
// The records of the lock exchange.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kxlib/records.h"
#include "kxproto/shared_records.h"

namespace kxproto {

struct LockRequest {
    std::string user, host, uid, workspace;
    std::vector<std::string> path_list;
    std::vector<std::int64_t> pending_list;
    std::string rgx;
};
KX_RECORD(LockRequest, user, host, uid, workspace, path_list, pending_list, rgx)

struct UnlockRequest {
    std::string user, host, uid, workspace;
    bool force = false;
    std::vector<std::string> path_list;
    std::vector<std::int64_t> pending_list;
    std::string rgx;
};
KX_RECORD(UnlockRequest, user, host, uid, workspace, force, path_list, pending_list, rgx)

}  // namespace kxproto
