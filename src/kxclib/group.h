#pragma once
// Group administration: add, delete, edit, query and list groups.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kxclib/identity.h"

namespace kxclib {

struct GroupRequest {
    std::string user, host, uid, grp_name;
    std::optional<std::string> email, desc, groups;
};
KX_RECORD(GroupRequest, user, host, uid, grp_name, email, desc, groups)

struct GroupQueryItem {
    std::string name, email, desc, group, user, host;
    std::int64_t time = 0;
};
KX_RECORD(GroupQueryItem, name, email, desc, group, user, host, time)

// The settable fields of a group; absent ones are sent as null.
struct GroupFields {
    std::optional<std::string> email, desc, groups;
};

Result<std::string> group_add(const Identity& id, const std::string& grp_name, const GroupFields& fields);
Result<std::string> group_delete(const Identity& id, const std::string& grp_name);
// A "Warning" reply is logged and gives the empty text.
Result<std::string> group_edit(const Identity& id, const std::string& grp_name, const GroupFields& fields);
Result<GroupQueryItem> group_query(const Identity& id, const std::string& grp_name);
Result<std::vector<GroupQueryItem>> group_list(const Identity& id);

}  // namespace kxclib
