/*
 * Declares the two JSON records of the add command: AddRequest, which a client sends, and AddInfo,
 * which the reply carries.
 */
#pragma once
// The records of the add exchange.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kxlib/records.h"
#include "kxproto/shared_records.h"

namespace kxproto {

struct AddRequest {
    Header header;
    std::string workspace;
    // Holds -1 unless it is set, where AddInfo's pending holds 0.
    std::int64_t pending = -1;
    std::vector<std::string> arc_file_list;
    std::string rgx;
};
KX_RECORD(AddRequest, header, workspace, pending, arc_file_list, rgx)

struct AddInfo {
    std::int64_t pending = 0;
    std::vector<std::string> arc_file_list;
};
KX_RECORD(AddInfo, pending, arc_file_list)

}  // namespace kxproto
