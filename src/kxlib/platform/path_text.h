#pragma once
// How local path texts are spelt where the client compares and joins them.
#include <string>
#include <string_view>

namespace kxlib::platform {

// The path with each separator written as "/": "\" becomes "/" on Windows;
// unchanged on POSIX, where "\" is an ordinary character of a name.
std::string separators_as_slash(std::string_view path);

}  // namespace kxlib::platform
