/*
 * Declares LsRequest, the request of the ls command, whose three flags ls_dir, recur and indel
 * each hold false unless they are set.
 */
#pragma once
// The records of the ls exchange.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kxlib/records.h"
#include "kxproto/shared_records.h"

namespace kxproto {

struct LsRequest {
    Header header;
    std::string workspace;
    std::vector<std::string> path_list;
    bool ls_dir = false;
    bool recur = false;
    bool indel = false;
    std::string rgx;
};
KX_RECORD(LsRequest, header, workspace, path_list, ls_dir, recur, indel, rgx)

}  // namespace kxproto
