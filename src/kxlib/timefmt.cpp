/*
 * Formats millisecond times as local date-time text, converting through platform::local_time and
 * writing each field with fixed-width digits. LocalTimeTexts reuses the seconds text while
 * consecutive times fall in the same second.
 */
#include "kxlib/timefmt.h"

#include <cstdio>

#include "kxlib/platform/platform.h"

namespace kxlib {
namespace {

// Fills exactly width characters from right to left; value must be non-negative and fit, which
// second_text's range check secures for the year.
void put_digits(char* out, int value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

// "YYYY-MM-DD HH:MM:SS" of t.
std::string second_text(const platform::LocalTime& t) {
    if (t.year < 0 || t.year > 9999) {
        char buf[64];
        int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                              t.minute, t.second);
        return std::string(buf, static_cast<std::size_t>(n));
    }
    std::string text = "0000-00-00 00:00:00";
    put_digits(text.data(), t.year, 4);
    put_digits(text.data() + 5, t.month, 2);
    put_digits(text.data() + 8, t.day, 2);
    put_digits(text.data() + 11, t.hour, 2);
    put_digits(text.data() + 14, t.minute, 2);
    put_digits(text.data() + 17, t.second, 2);
    return text;
}

std::string with_milliseconds(std::string text, int millisecond) {
    if (millisecond == 0) return text;
    char tail[4] = {'.'};
    // A millisecond value of 7 becomes ".007".
    put_digits(tail + 1, millisecond, 3);
    text.append(tail, sizeof tail);
    return text;
}

// Whole seconds rounded down, and the milliseconds past them (0 to 999).
std::int64_t floor_second(std::int64_t ms, int& millisecond) {
    std::int64_t second = ms / 1000;
    std::int64_t rest = ms % 1000;
    // Division truncates toward zero, so -1 ms gives second 0 and rest -1, which is corrected here
    // to second -1 and millisecond 999.
    if (rest < 0) {
        rest += 1000;
        second -= 1;
    }
    millisecond = static_cast<int>(rest);
    return second;
}

}  // namespace

std::string local_time_text(std::int64_t ms) {
    auto t = platform::local_time(ms);
    return with_milliseconds(second_text(t), t.millisecond);
}

std::string LocalTimeTexts::operator()(std::int64_t ms) {
    int millisecond = 0;
    const std::int64_t second = floor_second(ms, millisecond);
    // second_ starts at the lowest int64, so the first call converts.
    if (second != second_) {
        text_ = second_text(platform::local_time(ms));
        second_ = second;
    }
    return with_milliseconds(text_, millisecond);
}

}  // namespace kxlib
