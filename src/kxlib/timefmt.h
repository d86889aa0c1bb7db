#pragma once
#include <cstdint>
#include <string>

namespace kxlib {

// A millisecond time as local "YYYY-MM-DD HH:MM:SS", with ".mmm" only when the
// milliseconds are not zero.
std::string local_time_text(std::int64_t ms);

}  // namespace kxlib
