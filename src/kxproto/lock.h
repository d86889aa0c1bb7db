/*
 * Declares the lock and unlock request records. Both name their targets by path_list, pending_list
 * and rgx within a workspace; UnlockRequest also carries a force flag that holds false unless it
 * is set.
 */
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
    Header header;
    std::string workspace;
    std::vector<std::string> path_list;
    std::vector<std::int64_t> pending_list;
    std::string rgx;
};
KX_RECORD(LockRequest, header, workspace, path_list, pending_list, rgx)

struct UnlockRequest {
    Header header;
    std::string workspace;
    bool force = false;
    std::vector<std::string> path_list;
    std::vector<std::int64_t> pending_list;
    std::string rgx;
};
KX_RECORD(UnlockRequest, header, workspace, force, path_list, pending_list, rgx)

}  // namespace kxproto
