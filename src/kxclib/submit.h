#pragma once
// submit: commits files of the workspace as one change. The server names the
// files; the client finds each on disk through the workspace mapping, uploads
// the contents the server lacks and marks every submitted file read-only.
#include <cstdint>
#include <string>
#include <vector>

#include "kxclib/identity.h"
#include "kxproto/submit.h"

namespace kxclib {

kxlib::Result<kxproto::InfoHeader> submit(const Identity& id, const std::vector<std::string>& path_list,
                                          const std::string& desc, const std::string& rgx, std::int64_t pending,
                                          bool ignore_version);

}  // namespace kxclib
