/*
 * Declares the records of the user exchange: the request and one item of a query result. Each
 * KX_RECORD line names every field of its struct, in declaration order.
 */
#pragma once
// The records of the user exchange.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kxlib/records.h"
#include "kxproto/shared_records.h"

namespace kxproto {

struct UserRequest {
    Header header;
    std::string username;
    // Besides the header, only username is always present; each of these may be absent.
    std::optional<std::string> fullname, passwd, new_passwd, groups, email, desc;
};
KX_RECORD(UserRequest, header, username, fullname, passwd, new_passwd, groups, email, desc)

struct UserQueryItem {
    std::string name, fullname, email, desc, group, user, host;
    std::int64_t time = 0;
};
KX_RECORD(UserQueryItem, name, fullname, email, desc, group, user, host, time)

}  // namespace kxproto
