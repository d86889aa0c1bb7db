#pragma once
// The records of the edit exchange.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kxlib/records.h"
#include "kxproto/shared_records.h"

namespace kxproto {

// The request of edit and delete.
struct OpenRequest {
    Header header;
    std::string workspace;
    std::int64_t pending = -1;
    std::vector<std::string> path_list;
    std::string rgx;
};
KX_RECORD(OpenRequest, header, workspace, pending, path_list, rgx)

struct EditInfo {
    std::int64_t pending = 0;
    std::vector<std::string> arc_file_list;
};
KX_RECORD(EditInfo, pending, arc_file_list)

}  // namespace kxproto
