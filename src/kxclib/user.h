#pragma once
// User administration: add, delete, edit, query and list users.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kxclib/identity.h"
#include "kxproto/user.h"

namespace kxclib {

// The settable fields of an account; absent ones are sent as null. Passwords
// only ever travel in the request.
struct UserFields {
    std::optional<std::string> fullname, passwd, new_passwd, groups, email, desc;
};

kxlib::Result<std::string> user_add(const Identity& id, const std::string& username, const UserFields& fields);
kxlib::Result<std::string> user_delete(const Identity& id, const std::string& username);
kxlib::Result<std::string> user_edit(const Identity& id, const std::string& username, const UserFields& fields);
kxlib::Result<kxproto::UserQueryItem> user_query(const Identity& id, const std::string& username);
kxlib::Result<std::vector<kxproto::UserQueryItem>> user_list(const Identity& id);

}  // namespace kxclib
