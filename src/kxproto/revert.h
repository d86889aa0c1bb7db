#pragma once
// The records of the revert exchange.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kxlib/records.h"
#include "kxproto/change.h"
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

// A pending list as the selection reads it: the pendinglist_query reply with
// a looser file list. One whose file list is left out (or null) simply has no
// files to offer, where PendingFileInfo refuses it.
struct PendingFiles {
    ChangeHead head;
    std::optional<std::vector<std::string>> file_list;
};
KX_RECORD(PendingFiles, head, file_list)

}  // namespace kxproto
