#pragma once
// Commands the server machine's operator runs on a repository directly, also
// while a server serves it, so that nobody can lock the operator out.
// Each returns the process exit code and reports on standard output or error.
#include <string>

#include "kxs/settings.h"

namespace kxs {

// `kxs unlock`: clears the lock and the failure count of the user's login.
int run_unlock(const Settings& settings, const std::string& user);
// `kxs passwd`: sets the user's password (KXS_PASSWORD or a prompt), with the
// rules of the server's user commands; ends the user's sessions and clears
// the lock of the login.
int run_passwd(const Settings& settings, const std::string& user);

}  // namespace kxs
