/*
 * Declares ShelveRequest. Besides arc_list and rgx, it carries both a single pending, which holds
 * -1 unless it is set, and a pending_list.
 */
#pragma once
// The records of the shelve_paths exchange.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kxlib/records.h"
#include "kxproto/shared_records.h"

namespace kxproto {

struct ShelveRequest {
    Header header;
    std::string workspace;
    std::vector<std::string> arc_list;
    std::string rgx;
    std::int64_t pending = -1;
    std::vector<std::int64_t> pending_list;
};
KX_RECORD(ShelveRequest, header, workspace, arc_list, rgx, pending, pending_list)

}  // namespace kxproto
