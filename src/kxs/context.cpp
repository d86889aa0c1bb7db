/*
 * Turns a failure into the text of an Error reply and logs internal failures with their detail.
 */
#include "kxs/context.h"

#include "kxs/request_log.h"

namespace kxs {

std::string Context::error_text(const kxlib::Error& error) const {
    if (error.kind != kxlib::ErrorKind::Internal) return error;
    // An empty peer, user or command is logged as "-" so the fields keep their positions.
    auto field = [](std::string_view text) { return text.empty() ? std::string("-") : std::string(text); };
    log_line(field(peer) + " " + field(user) + " " + field(command) + " internal error: " + error);
    return std::string(internal_error_reply);
}

}  // namespace kxs
