/*
 * Builds a UserRequest for each user command, sends it as a single request and reply on the
 * identity's port, and returns the checked reply detail. Query and list then decode that detail
 * from JSON.
 */
#include "kxclib/user.h"

namespace kxclib {

using kxlib::Result;
using kxproto::Code;
using kxproto::UserQueryItem;

namespace {

Result<std::string> user_exchange(const Identity& id, Code code, const std::string& username,
                                  const UserFields& fields) {
    // The username, fullname, groups and email are normalised before sending, while the passwords
    // and description go exactly as given.
    kxproto::UserRequest request{.header = KX_TRY(make_header(id)),
                        .username = kxlib::normalize_path(username),
                        .fullname = kxlib::normalize_optional(fields.fullname),
                        .passwd = fields.passwd,
                        .new_passwd = fields.new_passwd,
                        .groups = kxlib::normalize_optional(fields.groups),
                        .email = kxlib::normalize_optional(fields.email),
                        .desc = fields.desc};
    return expect(KX_TRY(single_reply(id.port, code, request)));
}

}  // namespace

Result<std::string> user_add(const Identity& id, const std::string& username, const UserFields& fields) {
    // The fields are copied so that a new password given by the caller is never sent with an add.
    UserFields sent = fields;
    sent.new_passwd.reset();
    return user_exchange(id, Code::UserAdd, username, sent);
}

Result<std::string> user_delete(const Identity& id, const std::string& username) {
    // Delete sends only the username, with default-constructed fields.
    return user_exchange(id, Code::UserDelete, username, {});
}

Result<std::string> user_edit(const Identity& id, const std::string& username, const UserFields& fields) {
    return user_exchange(id, Code::UserEdit, username, fields);
}

Result<UserQueryItem> user_query(const Identity& id, const std::string& username) {
    std::string detail = KX_TRY(user_exchange(id, Code::UserQuery, username, {}));
    return kxproto::decode_json<UserQueryItem>(detail);
}

Result<std::vector<UserQueryItem>> user_list(const Identity& id) {
    // An empty username is sent, and the reply decodes as an array of query items.
    std::string detail = KX_TRY(user_exchange(id, Code::UserList, "", {}));
    return kxproto::decode_json<std::vector<UserQueryItem>>(detail);
}

}  // namespace kxclib
