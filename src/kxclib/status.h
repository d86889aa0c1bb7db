#pragma once
// status: how each named file stands in the archive and in the workspace.
// The server resolves the paths; the command touches no local file.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kxclib/identity.h"
#include "kxproto/status.h"

namespace kxclib {

// One StatusItem per file, in the server's order. When the server closes the
// connection before "Ok", the error is the last "Error" text it sent (empty
// when there was none).
kxlib::Result<std::vector<kxproto::StatusItem>> status(const Identity& id, const std::vector<std::string>& path_list,
                                                       const std::string& rgx);

}  // namespace kxclib
