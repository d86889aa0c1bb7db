#pragma once
// erase: asks the server to erase archive paths; touches no local file.
#include <string>
#include <vector>

#include "kxclib/identity.h"
#include "kxproto/erase.h"

namespace kxclib {

kxlib::Result<kxproto::EraseInfo> erase(const Identity& id, const std::vector<std::string>& path_list,
                                        const std::string& rgx);

}  // namespace kxclib
