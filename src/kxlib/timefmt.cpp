#include "kxlib/timefmt.h"

#include <cstdio>

#include "kxlib/platform/platform.h"

namespace kxlib {

std::string local_time_text(std::int64_t ms) {
    auto t = platform::local_time(ms);
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                          t.minute, t.second);
    if (t.millisecond != 0) n += std::snprintf(buf + n, sizeof buf - n, ".%03d", t.millisecond);
    return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace kxlib
