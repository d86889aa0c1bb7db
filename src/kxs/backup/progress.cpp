/*
 * Progress messages on standard error. Every message goes through line, which prefixes it and
 * records when it was printed. contents prints only when a second has passed since the last line
 * of any kind, so ordinary lines also hold back the next count.
 */
#include "kxs/backup/progress.h"

#include <cstdio>

#include "kxlib/platform/local_io.h"

namespace kxs::backup {

void Progress::line(const std::string& text) {
    (void)kxlib::platform::write_stderr("kxs backup: " + text + "\n");
    last_line_ = Clock::now();
}

void Progress::contents(std::uint64_t done, std::uint64_t total, std::uint64_t bytes) {
    // last_line_ starts at construction, so no count prints during the first second.
    if (Clock::now() - last_line_ < std::chrono::seconds(1)) return;
    line("contents: " + std::to_string(done) + " of " + std::to_string(total) + " done, " + bytes_text(bytes) +
         " written");
}

std::string Progress::elapsed() const {
    double seconds = std::chrono::duration<double>(Clock::now() - started_).count();
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", seconds);
    return text;
}

std::string bytes_text(std::uint64_t bytes) {
    // Sizes below 1000 bytes are exact; larger ones use decimal units.
    if (bytes < 1000) return std::to_string(bytes) + " B";
    const char* units[] = {"kB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes) / 1000;
    int unit = 0;
    // E.g. 1500000 bytes: 1500.0 kB becomes 1.5 MB. The loop stops at TB, so 5×10^15 bytes prints
    // as "5000.0 TB".
    while (value >= 1000 && unit < 3) {
        value /= 1000;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

}  // namespace kxs::backup
