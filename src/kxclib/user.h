#pragma once
// User administration: add, delete, edit, query and list users.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kxclib/identity.h"

namespace kxclib {

struct UserRequest {
    std::string user, host, uid, username;
    std::optional<std::string> fullname, passwd, new_passwd, groups, email, desc;
};
KX_RECORD(UserRequest, user, host, uid, username, fullname, passwd, new_passwd, groups, email, desc)

struct UserQueryItem {
    std::string name, fullname, email, desc, group, user, host;
    std::int64_t time = 0;
};
KX_RECORD(UserQueryItem, name, fullname, email, desc, group, user, host, time)

// The settable fields of an account; absent ones are sent as null. Passwords
// only ever travel in the request.
struct UserFields {
    std::optional<std::string> fullname, passwd, new_passwd, groups, email, desc;
};

Result<std::string> user_add(const Identity& id, const std::string& username, const UserFields& fields);
Result<std::string> user_delete(const Identity& id, const std::string& username);
Result<std::string> user_edit(const Identity& id, const std::string& username, const UserFields& fields);
Result<UserQueryItem> user_query(const Identity& id, const std::string& username);
Result<std::vector<UserQueryItem>> user_list(const Identity& id);

}  // namespace kxclib
