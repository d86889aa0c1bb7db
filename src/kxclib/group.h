#pragma once
// Group administration: add, delete, edit, query and list groups.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kxclib/identity.h"
#include "kxproto/group.h"

namespace kxclib {

using kxproto::GroupRequest;
using kxproto::GroupQueryItem;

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
