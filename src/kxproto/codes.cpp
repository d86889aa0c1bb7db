/*
 * Maps Code values to their names and wire bytes to Code values. Both lookups are linear scans of
 * one table, built from the KXPROTO_COMMANDS rows.
 */
#include "kxproto/codes.h"

#include <array>
#include <utility>

namespace kxproto {
namespace {

constexpr std::pair<Code, std::string_view> names[] = {
#define KXPROTO_CODE_NAME(enumerator, code, name) {Code::enumerator, name},
    KXPROTO_COMMANDS(KXPROTO_CODE_NAME)
#undef KXPROTO_CODE_NAME
};

}  // namespace

std::string_view code_name(Code code) {
    for (const auto& [c, name] : names)
        if (c == code) return name;
    return {};
}

// A byte that no row lists, such as 0x13, yields nullopt, so only the listed commands become a
// Code.
std::optional<Code> code_from_byte(std::uint8_t byte) {
    for (const auto& entry : names)
        if (static_cast<std::uint8_t>(entry.first) == byte) return entry.first;
    return std::nullopt;
}

}  // namespace kxproto
