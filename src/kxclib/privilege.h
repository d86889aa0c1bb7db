#pragma once
// Privilege administration: a group's permission on an archive path, named by
// the number the server gives it.
#include <cstdint>
#include <string>
#include <vector>

#include "kxclib/identity.h"
#include "kxproto/privilege.h"

namespace kxclib {

// What a privilege grants; the permission name travels as given.
struct PrivilegeFields {
    std::string group_name, permission, path, comment;
};

kxlib::Result<std::string> privilege_add(const Identity& id, const PrivilegeFields& fields);
kxlib::Result<std::string> privilege_edit(const Identity& id, std::int64_t privilege_id,
                                          const PrivilegeFields& fields);
kxlib::Result<std::string> privilege_delete_by_id(const Identity& id, std::int64_t privilege_id);
kxlib::Result<kxproto::PrivilegeQueryItem> privilege_query_by_id(const Identity& id, std::int64_t privilege_id);
kxlib::Result<std::vector<kxproto::PrivilegeQueryItem>> privilege_list(const Identity& id);

}  // namespace kxclib
