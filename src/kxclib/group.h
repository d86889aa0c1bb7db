#pragma once
// Group administration: add, delete, edit, query and list groups.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kxclib/identity.h"
#include "kxproto/group.h"

namespace kxclib {

// The settable fields of a group; absent ones are sent as null.
struct GroupFields {
    std::optional<std::string> email, desc, groups;
};

kxlib::Result<std::string> group_add(const Identity& id, const std::string& grp_name, const GroupFields& fields);
kxlib::Result<std::string> group_delete(const Identity& id, const std::string& grp_name);
// A "Warning" reply is logged and gives the empty text.
kxlib::Result<std::string> group_edit(const Identity& id, const std::string& grp_name, const GroupFields& fields);
kxlib::Result<kxproto::GroupQueryItem> group_query(const Identity& id, const std::string& grp_name);
kxlib::Result<std::vector<kxproto::GroupQueryItem>> group_list(const Identity& id);

}  // namespace kxclib
