/*
 * Reads the two timeout variables from the environment, turns each into milliseconds, and formats
 * a duration back as seconds for error texts. Parsing works digit by digit, with no floating
 * point, so rounding up to whole milliseconds is exact.
 */
#include "kxlib/connection_limits.h"

#include <algorithm>
#include <cstdint>

#include "kxlib/platform/platform.h"

namespace kxlib {

namespace {

bool all_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view trim_blanks(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// An unset or empty variable means no limit; any other value must parse.
Result<std::optional<std::chrono::milliseconds>> timeout_from_environment(const char* variable) {
    auto value = platform::environment_variable(variable);
    if (!value || value->empty()) return std::nullopt;
    return KX_TRY(parse_timeout(variable, *value));
}

}  // namespace

Result<std::chrono::milliseconds> parse_timeout(std::string_view variable, std::string_view text) {
    auto invalid = [&] {
        return fail(std::string(variable) + " must be a positive number of seconds, not \"" + std::string(text) + "\"");
    };
    std::string_view number = trim_blanks(text);
    auto point = number.find('.');
    std::string_view whole = number.substr(0, point);
    std::string_view fraction = point == std::string_view::npos ? std::string_view() : number.substr(point + 1);
    // Rejects "", ".", signs, exponents and a second point, which lands in fraction as a
    // non-digit. Leading zeros are dropped next, so they do not count toward the ten-digit limit.
    if ((whole.empty() && fraction.empty()) || !all_digits(whole) || !all_digits(fraction)) return invalid();

    // Whole milliseconds, rounded up; more than ten digits of seconds is past any limit.
    whole.remove_prefix(std::min(whole.find_first_not_of('0'), whole.size()));
    if (whole.size() > 10) return max_timeout;
    std::int64_t ms = 0;
    for (char c : whole) ms = ms * 10 + (c - '0');
    ms *= 1000;
    int scale = 100;
    // The first three fraction digits are milliseconds, and any nonzero digit after them adds one.
    // Example: "2.5" gives 2000 + 500 = 2500, and ".0004" gives 0 and then 1 ms.
    for (std::size_t i = 0; i < fraction.size(); ++i) {
        int digit = fraction[i] - '0';
        if (i < 3) {
            ms += digit * scale;
            scale /= 10;
        } else if (digit != 0) {
            ++ms;
            break;
        }
    }
    // Only an all-zero value such as "0" or "0.000" reaches zero here.
    if (ms == 0) return invalid();
    return std::chrono::milliseconds(std::min(ms, max_timeout.count()));
}

std::string seconds_text(std::chrono::milliseconds duration) {
    auto ms = duration.count();
    std::string text = std::to_string(ms / 1000);
    if (auto rest = ms % 1000; rest != 0) {
        // Adding 1000 pads the remainder to three digits before trailing zeros are cut. For
        // example, 2500 ms gives "500", then "5", so "2.5"; 1 ms gives "001", so "0.001".
        std::string digits = std::to_string(1000 + rest).substr(1);
        digits.erase(digits.find_last_not_of('0') + 1);
        text += "." + digits;
    }
    return text;
}

Result<ConnectionLimits> connection_limits_from_environment() {
    ConnectionLimits limits;
    // The connect variable is read first; if it fails, the stall variable is never read.
    limits.connect = KX_TRY(timeout_from_environment(connect_timeout_variable));
    limits.stall = KX_TRY(timeout_from_environment(stall_timeout_variable));
    return limits;
}

}  // namespace kxlib
