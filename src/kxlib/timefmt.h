#pragma once
#include <cstdint>
#include <limits>
#include <string>

namespace kxlib {

// A millisecond time as local "YYYY-MM-DD HH:MM:SS", with ".mmm" only when the
// milliseconds are not zero.
std::string local_time_text(std::int64_t ms);

// local_time_text for many times in a row (the rows of one reply): the text of
// the last second converted is kept, so times within one second are converted
// to local time once.
class LocalTimeTexts {
public:
    std::string operator()(std::int64_t ms);

private:
    std::int64_t second_ = std::numeric_limits<std::int64_t>::min();
    std::string text_;  // "YYYY-MM-DD HH:MM:SS" of second_
};

}  // namespace kxlib
