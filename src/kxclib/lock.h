#pragma once
// lock and unlock: server-side locks on files named by path or pending list.
#include <cstdint>
#include <string>
#include <vector>

#include "kxclib/identity.h"

namespace kxclib {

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

// Both return the texts of the server's "Ok" array.
Result<std::vector<std::string>> lock(const Identity& id, const std::vector<std::string>& path_list,
                                      const std::vector<std::int64_t>& pending_list, const std::string& rgx);
Result<std::vector<std::string>> unlock(const Identity& id, const std::vector<std::string>& path_list,
                                        const std::vector<std::int64_t>& pending_list, bool force,
                                        const std::string& rgx);

}  // namespace kxclib
