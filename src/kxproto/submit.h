#pragma once
// The records of the submit exchange.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kxlib/records.h"
#include "kxproto/shared_records.h"

namespace kxproto {

struct SubmitRequest {
    Header header;
    std::string workspace;
    std::vector<std::string> path_list;
    std::string desc, rgx;
    std::int64_t pending = -1;
    bool ignore_version = false;
};
KX_RECORD(SubmitRequest, header, workspace, path_list, desc, rgx, pending, ignore_version)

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

}  // namespace kxproto
