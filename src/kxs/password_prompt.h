#pragma once
// Passwords for the commands the server machine's operator runs.
#include <optional>
#include <string>

namespace kxs {

// KXS_PASSWORD when it is set; else, on a terminal, a line read after `prompt`
// without echo; else nothing.
std::optional<std::string> read_password(const std::string& prompt);

}  // namespace kxs
