#pragma once
// The session commands: password or ticket login, logout, login unlocking,
// and the default login of the history store.
#include <string>

#include "kxclib/identity.h"

namespace kxclib {

// The stored ticket for (port, user); "" when none. Fails only when the
// ticket store cannot be opened.
kxlib::Result<std::string> stored_ticket(const std::string& port, const std::string& user);

// Logs in with the identity's password and takes the stored ticket as uid.
kxlib::Status connect(Identity& id);
// Logs in with passwd (or revalidates the ticket when empty); the success message.
kxlib::Result<std::string> login(Identity& id, const std::string& passwd);
// "ok: " + the server's reply.
kxlib::Result<std::string> logout(const Identity& id);

struct UnlockLoginReply {
    bool warning = false;
    std::string detail;
};
kxlib::Result<UnlockLoginReply> unlock_login(const Identity& id, const std::string& name);

// The identity of the default login (empty password, stored ticket if any).
kxlib::Result<Identity> default_identity();

}  // namespace kxclib
