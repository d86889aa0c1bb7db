#pragma once
// submit: commits files of the workspace as one change. The server names the
// files; the client finds each on disk through the workspace mapping, uploads
// the contents the server lacks and marks every submitted file read-only.
#include <cstdint>
#include <string>
#include <vector>

#include "kxclib/identity.h"
#include "kxclib/progress.h"
#include "kxproto/submit.h"

namespace kxclib {

// A submit its watcher stops records nothing on the server; the files it
// already marked read-only are made writable again, as files still opened.
kxlib::Result<kxproto::InfoHeader> submit(const Identity& id, const std::vector<std::string>& path_list,
                                          const std::string& desc, const std::string& rgx, std::int64_t pending,
                                          bool ignore_version, Watcher* watcher = nullptr);

}  // namespace kxclib
