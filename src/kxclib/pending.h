#pragma once
// pending: moves opened files to another pending list.
#include <cstdint>
#include <string>
#include <vector>

#include "kxclib/identity.h"
#include "kxproto/pending.h"

namespace kxclib {

kxlib::Result<kxproto::PendingInfo> pending(const Identity& id, const std::vector<std::string>& path_list,
                                            const std::vector<std::int64_t>& pendinglist, std::int64_t new_pending,
                                            const std::string& rgx);

}  // namespace kxclib
