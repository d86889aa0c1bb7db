#pragma once
// File-system steps of test fixtures that std::filesystem does not manage on
// every system the units run on.
#include <filesystem>

namespace kxtest {

// Sets the last-write time of a file or a folder. (On Windows, libstdc++ sets
// it through the C runtime's _wutime, which cannot open a folder.)
void set_write_time(const std::filesystem::path& path, std::filesystem::file_time_type time);

// Makes a symbolic link at `link` to `target`; false where the system makes
// none (libstdc++ has no links on Windows, and wine only pretends to make them).
bool make_symlink(const std::filesystem::path& target, const std::filesystem::path& link);

}  // namespace kxtest
