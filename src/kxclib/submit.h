#pragma once
// submit: commits files of the workspace as one change. The server names the
// files; the client finds each on disk through the workspace mapping, uploads
// the contents the server lacks and marks every submitted file read-only.
#include <cstdint>
#include <string>
#include <vector>

#include "kxclib/identity.h"

namespace kxclib {

struct SubmitRequest {
    std::string user, host, uid, workspace;
    std::vector<std::string> path_list;
    std::string desc, rgx;
    std::int64_t pending = -1;
    bool ignore_version = false;
};
KX_RECORD(SubmitRequest, user, host, uid, workspace, path_list, desc, rgx, pending, ignore_version)

// The announcement of one file in the upload phase.
struct SubmitFileItem {
    std::int64_t id = 0;
    std::string hash;
    std::int64_t modified = 0;
};
KX_RECORD(SubmitFileItem, id, hash, modified)

// The server's final reply.
struct InfoHeader {
    std::int64_t change = 0;
    std::string op;
    std::vector<std::string> path_list;
};
KX_RECORD(InfoHeader, change, op, path_list)

Result<InfoHeader> submit(const Identity& id, const std::vector<std::string>& path_list, const std::string& desc,
                          const std::string& rgx, std::int64_t pending, bool ignore_version);

}  // namespace kxclib
