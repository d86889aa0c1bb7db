#pragma once
// Opt-in bounds on how long a command waits for the server. Without them a
// call waits as long as the server takes. KX_CONNECT_TIMEOUT bounds each
// connection attempt, KX_STALL_TIMEOUT each read or write that moves no
// byte; both are seconds, read from the environment whenever a command opens
// its connection.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "kxlib/error.h"

namespace kxlib {

inline constexpr const char* connect_timeout_variable = "KX_CONNECT_TIMEOUT";
inline constexpr const char* stall_timeout_variable = "KX_STALL_TIMEOUT";
// The longest limit the sockets take (a signed 32-bit count of milliseconds);
// longer settings are cut to it.
inline constexpr std::chrono::milliseconds max_timeout{2'147'483'000};

struct ConnectionLimits {
    std::optional<std::chrono::milliseconds> connect;
    std::optional<std::chrono::milliseconds> stall;
};

// The limits the environment sets now; a variable set to an empty text counts
// as unset, any other text that is not a timeout is an error.
Result<ConnectionLimits> connection_limits_from_environment();
// A positive decimal number of seconds ("30", "2.5", ".25"; blanks around it
// are ignored), rounded up to whole milliseconds and cut to max_timeout;
// anything else fails with a text naming the variable.
Result<std::chrono::milliseconds> parse_timeout(std::string_view variable, std::string_view text);
// Seconds as error texts show them: "30", "2.5", "0.001".
std::string seconds_text(std::chrono::milliseconds duration);

}  // namespace kxlib
