#pragma once
// What a backup reports on standard error while it runs: whole lines (a log
// or a journal keeps them as they are), a running count at most once a second.
#include <chrono>
#include <cstdint>
#include <string>

namespace kxs::backup {

class Progress {
public:
    // "kxs backup: <text>"
    void line(const std::string& text);
    // A running count of contents, printed when a second has passed since the last line.
    void contents(std::uint64_t done, std::uint64_t total, std::uint64_t bytes);
    // Seconds since the backup started, as text ("1.25 s").
    std::string elapsed() const;

private:
    using Clock = std::chrono::steady_clock;
    Clock::time_point started_ = Clock::now();
    Clock::time_point last_line_ = started_;
};

// "1.5 MB", "312 B".
std::string bytes_text(std::uint64_t bytes);

}  // namespace kxs::backup
