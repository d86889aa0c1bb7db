#include "kxs/request_log.h"

#include <ctime>
#include <mutex>

#include "kxlib/platform/local_io.h"
#include "kxlib/platform/platform.h"

namespace kxs {
namespace {

std::mutex log_mutex;

std::string utc_now() {
    std::int64_t ms = kxlib::platform::now_ms();
    std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
    return text;
}

// Keeps a record on one line, free of terminal escapes, whatever a client sent
// or an error text holds: a journal reads one line as one record.
std::string one_line(std::string_view text) {
    std::string out;
    for (unsigned char c : text) out.push_back(c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c));
    return out;
}

// A field of a request line: never empty, so the fields stay countable.
std::string printable(std::string_view text) {
    std::string out = one_line(text);
    return out.empty() ? "-" : out;
}

}  // namespace

void log_line(std::string_view text) {
    std::string line = utc_now() + " " + one_line(text) + "\n";
    std::lock_guard lock(log_mutex);
    (void)kxlib::platform::write_stderr(line);
}

void log_request(std::string_view peer, std::string_view user, std::string_view command, std::string_view result,
                 std::int64_t duration_ms) {
    log_line(printable(peer) + " " + printable(user) + " " + printable(command) + " " + printable(result) + " " +
             std::to_string(duration_ms) + "ms");
}

}  // namespace kxs
