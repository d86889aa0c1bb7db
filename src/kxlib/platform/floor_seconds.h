#pragma once
// The whole seconds of a millisecond time and the milliseconds past them,
// rounded down (-1 ms is 999 ms past second -1), as both systems' local-time
// breakdowns need them.
#include <cstdint>

namespace kxlib::platform {

struct SecondsAndMillis {
    std::int64_t seconds;
    int millis;
};

inline SecondsAndMillis floor_seconds(std::int64_t ms) {
    std::int64_t seconds = ms / 1000;
    std::int64_t rest = ms % 1000;
    if (rest < 0) {
        rest += 1000;
        seconds -= 1;
    }
    return {seconds, static_cast<int>(rest)};
}

}  // namespace kxlib::platform
