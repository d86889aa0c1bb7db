#pragma once
// The records of the revert exchange.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kxlib/records.h"
#include "kxproto/shared_records.h"

namespace kxproto {

struct RevertRequest {
    Header header;
    std::string workspace;
    std::vector<std::string> path_list;
    std::vector<std::int64_t> pending_list;
    std::string rgx;
    bool unchanged = false;
};
KX_RECORD(RevertRequest, header, workspace, path_list, pending_list, rgx, unchanged)

// A pending list as the selection reads it: one whose file list is left out
// (or null) simply has no files to offer.
struct PendingFiles {
    std::int64_t change = 0;
    std::string user, host, workspace;
    std::optional<std::string> desc;
    std::optional<std::int64_t> time;
    std::optional<std::vector<std::string>> file_list;
};
KX_RECORD(PendingFiles, change, user, host, workspace, desc, time, file_list)

}  // namespace kxproto
