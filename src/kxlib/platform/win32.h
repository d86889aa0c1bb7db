#pragma once
// Shared by the Windows sources of this folder only: the system headers and
// the UTF-8 / UTF-16 conversions at the system boundary. (WIN32_LEAN_AND_MEAN
// and NOMINMAX are defined for every Windows source by the build.)
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kxlib/error.h"

namespace kxlib::platform::win32 {

// UTF-8 text as UTF-16 for the W functions; text that is not UTF-8 fails.
Result<std::wstring> wide(std::string_view text);
// A path for the W functions: check_path's rules, then wide().
Result<std::wstring> wide_path(const std::string& path);
// UTF-16 from the system as UTF-8; nullopt when it holds unpaired surrogates.
std::optional<std::string> narrow(std::wstring_view text);
// The same, with unpaired surrogates replaced by U+FFFD.
std::string narrow_lossy(std::wstring_view text);
// System paths use "\"; the rest of the code joins and splits at "/".
std::string forward_slashes(std::string path);

// Milliseconds since the Unix epoch of a FILETIME (100 ns ticks since 1601), floored.
std::int64_t filetime_ms(const FILETIME& ft);

// Other programs may read, write, rename or delete a file while it is open,
// as they could on POSIX.
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A kernel handle closed when dropped (INVALID_HANDLE_VALUE is never closed).
struct HandleCloser {
    void operator()(HANDLE h) const {
        if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// Winsock started once for the process; the error text when it cannot start.
Status ensure_winsock();

}  // namespace kxlib::platform::win32
