#pragma once
// A log line for an event that may repeat many times a second (refused
// connections, a listener out of descriptors): written at most once per
// interval, with the number of times it happened since the last line.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace kxs::service {

class LogEvery {
public:
    explicit LogEvery(std::chrono::milliseconds interval) : interval_(interval) {}
    // Counts the event and writes `text` if the interval since the last line has passed.
    void note(std::string_view text);

private:
    std::chrono::milliseconds interval_;
    std::chrono::steady_clock::time_point last_{};
    bool written_ = false;
    std::uint64_t unlogged_ = 0;
};

}  // namespace kxs::service
