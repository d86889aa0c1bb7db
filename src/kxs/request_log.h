#pragma once
// The server's log on standard error: one line per request, never a password or a ticket.
#include <cstdint>
#include <string>
#include <string_view>

namespace kxs {

// Writes "<UTC time> <text>" as one line.
void log_line(std::string_view text);
// "<time> <peer> <user> <command> <result kind> <duration>ms"
void log_request(std::string_view peer, std::string_view user, std::string_view command, std::string_view result,
                 std::int64_t duration_ms);

}  // namespace kxs
