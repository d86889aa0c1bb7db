#pragma once
// Privilege administration: a group's permission on an archive path, named by
// the number the server gives it.
#include <cstdint>
#include <string>
#include <vector>

#include "kxclib/identity.h"

namespace kxclib {

struct PrivilegeRequest {
    std::string user, host, uid;
    std::int64_t id = -1;
    std::string group_name, permission, path, comment;
};
KX_RECORD(PrivilegeRequest, user, host, uid, id, group_name, permission, path, comment)

struct PrivilegeQueryItem {
    std::int64_t id = 0;
    std::string group_name, permission, path, comment, user, host;
    std::int64_t time = 0;
};
KX_RECORD(PrivilegeQueryItem, id, group_name, permission, path, comment, user, host, time)

// What a privilege grants; the permission name travels as given.
struct PrivilegeFields {
    std::string group_name, permission, path, comment;
};

Result<std::string> privilege_add(const Identity& id, const PrivilegeFields& fields);
Result<std::string> privilege_edit(const Identity& id, std::int64_t privilege_id, const PrivilegeFields& fields);
Result<std::string> privilege_delete_by_id(const Identity& id, std::int64_t privilege_id);
Result<PrivilegeQueryItem> privilege_query_by_id(const Identity& id, std::int64_t privilege_id);
Result<std::vector<PrivilegeQueryItem>> privilege_list(const Identity& id);

}  // namespace kxclib
