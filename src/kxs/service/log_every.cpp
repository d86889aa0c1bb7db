/*
 * Logs the first event, then only counts events within the interval after each written line; the
 * count is added to the next line that is written.
 */
#include "kxs/service/log_every.h"

#include "kxs/request_log.h"

namespace kxs::service {

void LogEvery::note(std::string_view text) {
    const auto now = std::chrono::steady_clock::now();
    if (written_ && now - last_ < interval_) {
        ++unlogged_;
        return;
    }
    std::string line(text);
    if (unlogged_ > 0) line += " (" + std::to_string(unlogged_) + " more since the last such line)";
    log_line(line);
    written_ = true;
    last_ = now;
    unlogged_ = 0;
}

}  // namespace kxs::service
