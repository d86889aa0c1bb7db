/*
 * Sets a path's last-write time and makes symbolic links for test fixtures. On Windows it calls
 * the Win32 API directly; elsewhere it defers to std::filesystem. On Windows, set_write_time
 * converts the file_clock time to FILETIME ticks and opens the path with backup semantics so
 * folders work too. It throws filesystem_error carrying the captured OS error. make_symlink
 * reports false there when the link cannot be made or is not a reparse point; on other systems
 * failures surface as std::filesystem exceptions.
 */
#include "file_system.h"

#include <chrono>

#ifdef _WIN32
#include <windows.h>
#endif

namespace kxtest {

namespace fs = std::filesystem;

#ifdef _WIN32

void set_write_time(const fs::path& path, fs::file_time_type time) {
    using namespace std::chrono;
    constexpr long long unix_epoch_ticks = 116444736000000000LL;  // 100 ns ticks from 1601 to 1970
    // Microseconds since 1970; a time before 1970 gives a negative count.
    auto since_epoch = duration_cast<microseconds>(file_clock::to_sys(time).time_since_epoch()).count();
    // Times 10 turns microseconds into 100 ns ticks, then the offset moves the base to 1601.
    auto ticks = static_cast<unsigned long long>(since_epoch * 10 + unix_epoch_ticks);
    FILETIME ft{static_cast<DWORD>(ticks & 0xffffffffu), static_cast<DWORD>(ticks >> 32)};
    // Folders open only with FILE_FLAG_BACKUP_SEMANTICS.
    HANDLE h = ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    bool done = h != INVALID_HANDLE_VALUE && ::SetFileTime(h, nullptr, nullptr, &ft);
    // Read before CloseHandle, which could overwrite the error code.
    DWORD err = ::GetLastError();
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    if (!done)
        throw fs::filesystem_error("cannot set file time", path,
                                   std::error_code(static_cast<int>(err), std::system_category()));
}

bool make_symlink(const fs::path& target, const fs::path& link) {
    // is_directory follows the target, so a missing target gets a file link.
    DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE | (fs::is_directory(target) ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
    if (!::CreateSymbolicLinkW(link.c_str(), target.c_str(), flags)) return false;
    DWORD attributes = ::GetFileAttributesW(link.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

#else

void set_write_time(const fs::path& path, fs::file_time_type time) { fs::last_write_time(path, time); }

bool make_symlink(const fs::path& target, const fs::path& link) {
    // These calls throw on failure, so this branch only ever returns true.
    if (fs::is_directory(target))
        fs::create_directory_symlink(target, link);
    else
        fs::create_symlink(target, link);
    return true;
}

#endif

}  // namespace kxtest
