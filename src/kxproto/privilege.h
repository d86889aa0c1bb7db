/*
 * Declares the privilege records: PrivilegeRequest, whose id holds -1 unless it is set, and
 * PrivilegeQueryItem, which repeats the request's fields, with id holding 0, and adds user, host
 * and time.
 */
#pragma once
// The records of the privilege exchange.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kxlib/records.h"
#include "kxproto/shared_records.h"

namespace kxproto {

struct PrivilegeRequest {
    Header header;
    std::int64_t id = -1;
    std::string group_name, permission, path, comment;
};
KX_RECORD(PrivilegeRequest, header, id, group_name, permission, path, comment)

struct PrivilegeQueryItem {
    std::int64_t id = 0;
    std::string group_name, permission, path, comment, user, host;
    std::int64_t time = 0;
};
KX_RECORD(PrivilegeQueryItem, id, group_name, permission, path, comment, user, host, time)

}  // namespace kxproto
