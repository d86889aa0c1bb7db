#pragma once
// Names as Windows compares them: without regard to letter case.
#include <string>
#include <string_view>

namespace kxlib {

// The name with every character in upper case (one character for one, as
// file systems compare names: "ß" stays, "ſ" and "ı" become "S" and "I").
// Two names that give the same text are one name on Windows. Bytes that are
// not UTF-8 stay as they are.
std::string upcase_name(std::string_view utf8);

}  // namespace kxlib
