#pragma once
#include <string_view>

namespace kxlib {

// Removes Unicode white space (the White_Space property) at both ends; nothing
// else changes. Broken UTF-8 is never taken for white space.
std::string_view trim_white_space(std::string_view text);

// Whether any component of the path, separated by "/" or "\\", is "..".
bool has_parent_component(std::string_view path);

}  // namespace kxlib
