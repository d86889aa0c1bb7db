#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kxlib {

// Removes Unicode white space (the White_Space property) at both ends; nothing
// else changes. Broken UTF-8 is never taken for white space.
std::string_view trim_white_space(std::string_view text);

// The first place where a byte string stops being UTF-8: the length of the
// valid prefix, and the length of the invalid sequence there (0 when the
// input ends inside a sequence that could still be completed).
struct Utf8Fault {
    std::size_t valid_up_to = 0;
    std::size_t error_len = 0;
};
std::optional<Utf8Fault> first_utf8_fault(std::string_view bytes);
// "invalid utf-8 sequence of N bytes from index I" or
// "incomplete utf-8 byte sequence from index I".
std::string utf8_fault_text(const Utf8Fault& fault);
// The bytes as UTF-8, every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Trims Unicode white space at both ends, then turns every backslash into "/".
std::string normalize_path(std::string_view text);
// normalize_path of a text that may be absent.
std::optional<std::string> normalize_optional(const std::optional<std::string>& text);

// Whether any component of the path, separated by "/" or "\\", is "..".
bool has_parent_component(std::string_view path);

}  // namespace kxlib
