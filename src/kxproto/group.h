/*
 * Declares the group command records: GroupRequest, whose email, desc and groups are optional
 * while grp_name is not, and GroupQueryItem, a flat record of six strings and a time.
 */
#pragma once
// The records of the group exchange.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kxlib/records.h"
#include "kxproto/shared_records.h"

namespace kxproto {

struct GroupRequest {
    Header header;
    std::string grp_name;
    std::optional<std::string> email, desc, groups;
};
KX_RECORD(GroupRequest, header, grp_name, email, desc, groups)

struct GroupQueryItem {
    std::string name, email, desc, group, user, host;
    std::int64_t time = 0;
};
KX_RECORD(GroupQueryItem, name, email, desc, group, user, host, time)

}  // namespace kxproto
