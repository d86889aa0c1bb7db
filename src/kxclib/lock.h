#pragma once
// lock and unlock: server-side locks on files named by path or pending list.
#include <cstdint>
#include <string>
#include <vector>

#include "kxclib/identity.h"
#include "kxproto/lock.h"

namespace kxclib {

// Both return the texts of the server's "Ok" array.
kxlib::Result<std::vector<std::string>> lock(const Identity& id, const std::vector<std::string>& path_list,
                                             const std::vector<std::int64_t>& pending_list, const std::string& rgx);
kxlib::Result<std::vector<std::string>> unlock(const Identity& id, const std::vector<std::string>& path_list,
                                               const std::vector<std::int64_t>& pending_list, bool force,
                                               const std::string& rgx);

}  // namespace kxclib
