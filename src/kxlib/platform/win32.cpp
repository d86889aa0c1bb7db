// Files, folders and identity on Windows. Paths are UTF-8 with "/" or "\"
// separators above this folder and become UTF-16 only in the calls below.
#include "kxlib/platform/win32.h"

#include <knownfolders.h>
#include <shlobj.h>
#include <winioctl.h>

#include <algorithm>
#include <memory>

#include "kxlib/platform/floor_seconds.h"
#include "kxlib/platform/path_text.h"
#include "kxlib/platform/platform.h"

namespace kxlib::platform {

namespace win32 {

// Converts in two passes. The first call, with a null buffer, returns the UTF-16 length needed,
// and the second fills a string of exactly that size. MB_ERR_INVALID_CHARS makes the sizing call
// return 0 on malformed UTF-8, which is how invalid input is detected. Empty input returns early
// because a zero length would otherwise read as failure.
Result<std::wstring> wide(std::string_view text) {
    if (text.empty()) return std::wstring();
    int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) return fail("file name is not valid UTF-8");
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

Result<std::wstring> wide_path(const std::string& path) {
    KX_CHECK(check_path(path));
    return wide(path);
}

namespace {

// Uses the same two-pass sizing as wide(). A failed sizing call yields an empty string, so empty
// input and failure look alike; callers must answer the empty case before calling, as narrow()
// does.
std::string to_utf8(std::wstring_view text, DWORD flags) {
    if (text.empty()) return {};
    int n = ::WideCharToMultiByte(CP_UTF8, flags, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, flags, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

}  // namespace

std::optional<std::string> narrow(std::wstring_view text) {
    // Empty input is answered here, so an empty result from to_utf8 below can only mean the strict
    // conversion failed.
    if (text.empty()) return std::string();
    std::string out = to_utf8(text, WC_ERR_INVALID_CHARS);
    if (out.empty()) return std::nullopt;
    return out;
}

// With no flags, the conversion substitutes characters instead of failing, so this returns empty
// only for empty input or when the sizing call itself fails.
std::string narrow_lossy(std::wstring_view text) { return to_utf8(text, 0); }

std::string forward_slashes(std::string path) {
    for (char& c : path)
        if (c == '\\') c = '/';
    return path;
}

std::int64_t filetime_ms(const FILETIME& ft) {
    constexpr std::int64_t epoch_ticks = 116444736000000000LL;  // 1601-01-01 to 1970-01-01
    // Joins the two 32-bit halves in unsigned arithmetic before the cast, so the shift never
    // touches a sign bit.
    std::int64_t ticks = static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    std::int64_t since = ticks - epoch_ticks;
    std::int64_t ms = since / 10000;
    // Division truncates toward zero, so negative remainders are stepped down to floor. For
    // example, 15000 ticks past the epoch gives 1 ms, while 15000 ticks before it gives
    // -15000/10000 = -1, remainder -5000, and so -2.
    if (since % 10000 < 0) ms -= 1;
    return ms;
}

}  // namespace win32

using win32::wide_path;

// FormatMessageW allocates the buffer itself when FORMAT_MESSAGE_ALLOCATE_BUFFER is set, so the
// address of the pointer is passed in place of a buffer. The unique_ptr then releases it with
// LocalFree on every return path, and trailing CR and LF characters are trimmed before conversion.
std::string os_error_text(int code) {
    wchar_t* buf = nullptr;
    DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                               nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    // A code the system has no text for still yields a message, for example "Unknown error 12345".
    if (n == 0 || !buf) return "Unknown error " + std::to_string(code);
    std::unique_ptr<wchar_t, HLOCAL (*)(HLOCAL)> owned(buf, ::LocalFree);
    std::wstring_view text(buf, n);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.remove_suffix(1);
    return win32::narrow_lossy(text);
}

std::string os_error_text_with_code(int code) {
    return os_error_text(code) + " (os error " + std::to_string(code) + ")";
}

// GetLastError is read here, so these must be called straight after the failing call, before any
// other call can overwrite the value.
std::string last_os_error() { return os_error_text(static_cast<int>(::GetLastError())); }
std::string last_os_error_with_code() { return os_error_text_with_code(static_cast<int>(::GetLastError())); }

Status check_path(const std::string& path) {
    // Only an embedded NUL is refused: the W functions take NUL-terminated strings and would
    // quietly cut the name short at it.
    if (path.find('\0') != std::string::npos) return fail("file name contained an unexpected NUL byte");
    return {};
}

Result<std::string> config_dir() {
    PWSTR folder = nullptr;
    HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &folder);
    // Ownership is taken before the failure check, so the folder string is freed whether or not
    // the call succeeded.
    std::unique_ptr<wchar_t, void (*)(void*)> owned(folder, ::CoTaskMemFree);
    if (FAILED(hr) || !folder) return fail("failed to get config dir");
    auto text = win32::narrow(folder);
    if (!text || text->empty()) return fail("failed to get config dir");
    // The result is the roaming application-data folder with "/" separators and "kx" appended,
    // e.g. "C:\Data\Roaming" becomes "C:/Data/Roaming/kx".
    return join(win32::forward_slashes(*text), "kx");
}

std::optional<std::string> environment_variable(const char* name) {
    auto wname = win32::wide(name);
    // A name that is not UTF-8 reads as an unset variable.
    if (!wname) return std::nullopt;
    std::wstring buf(64, L'\0');
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        DWORD n = ::GetEnvironmentVariableW(wname->c_str(), buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        // The call returns the characters copied, without the terminator, when the value fits, so
        // n below the size means done. For example, a 100-character value first returns 101 from
        // the 64-wide buffer, and after the resize it returns 100 < 101.
        if (n < buf.size()) {
            buf.resize(n);
            return win32::narrow_lossy(buf);
        }
        buf.resize(n);  // the size needed, terminator included
    }
}

Result<std::string> exe_dir() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        // When the path does not fit, GetModuleFileNameW truncates and returns the buffer size, so
        // n equal to the size means retry with double the room.
        DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return fail(last_os_error_with_code());
        if (n < buf.size()) {
            buf.resize(n);
            break;
        }
        buf.resize(buf.size() * 2);
    }
    return parent_dir(win32::forward_slashes(win32::narrow_lossy(buf)));
}

Result<std::string> host_name() {
    DWORD size = 0;
    ::GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
    if (size == 0) return fail(last_os_error());
    std::wstring buf(size, L'\0');
    if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf.data(), &size)) return fail(last_os_error());
    // After a successful call, size holds the characters copied without the terminator, so the
    // resize drops the trailing NUL.
    buf.resize(size);
    auto name = win32::narrow(buf);
    // A name that is not valid UTF-16 fails, with its lossy form as the error text.
    if (!name) return fail(win32::narrow_lossy(buf));
    return *name;
}

namespace {

using win32::share_all;
using win32::UniqueHandle;

// Only symbolic links and junctions count as links; other reparse tags fall through to directory
// or file.
bool is_link_tag(DWORD tag) { return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT; }

FileKind kind_of(DWORD attributes, DWORD reparse_tag) {
    // Links are tested first, so a link to a directory reads as Symlink; devices are tested before
    // the plain-file default.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) && is_link_tag(reparse_tag)) return FileKind::Symlink;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return FileKind::Directory;
    if (attributes & FILE_ATTRIBUTE_DEVICE) return FileKind::Other;
    return FileKind::File;
}

// Metadata through an open handle: the target of links unless `no_follow`.
Result<FileInfo> handle_info(const std::string& path, bool no_follow) {
    auto name = KX_TRY(wide_path(path));
    // BACKUP_SEMANTICS is needed to open a directory handle at all, and OPEN_REPARSE_POINT opens
    // the link itself instead of its target. Only attribute access is requested, with full
    // sharing.
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (no_follow ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    UniqueHandle h(::CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING, flags, nullptr));
    if (h.get() == INVALID_HANDLE_VALUE) return fail(last_os_error_with_code());
    BY_HANDLE_FILE_INFORMATION data;
    if (!::GetFileInformationByHandle(h.get(), &data)) return fail(last_os_error_with_code());
    DWORD tag = 0;
    // The tag is fetched only when describing the link itself. When following links, tag stays 0,
    // so kind_of cannot return Symlink. If the tag query fails, a reparse point is reported as a
    // directory or a file.
    if (no_follow && (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        FILE_ATTRIBUTE_TAG_INFO tag_info{};
        if (::GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag_info, sizeof tag_info))
            tag = tag_info.ReparseTag;
    }
    FileInfo info;
    info.kind = kind_of(data.dwFileAttributes, tag);
    info.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    // Directories report size 0 whatever the system stores for them.
    if (info.kind == FileKind::Directory) info.size = 0;
    info.mtime_ms = win32::filetime_ms(data.ftLastWriteTime);
    info.read_only = (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    return info;
}

bool is_directory(const std::wstring& name) {
    DWORD a = ::GetFileAttributesW(name.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

Result<FileInfo> file_info(const std::string& path) { return handle_info(path, false); }

Result<FileInfo> link_info(const std::string& path) { return handle_info(path, true); }

// Any failure to open, including access denied, reads as "does not exist".
bool exists(const std::string& path) { return file_info(path).has_value(); }

Status create_dirs(const std::string& path, bool /*private_mode: folders inherit the profile's owner-only ACL*/) {
    KX_CHECK(check_path(path));
    // Creates each prefix in turn at every separator. For example, "C:/a/b" skips "C:", then tries
    // "C:/a" and "C:/a/b". A trailing separator produces a prefix ending in a separator, which is
    // skipped, and the loop ends once pos passes the end.
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t next = pos;
        while (next < path.size() && !is_path_separator(path[next])) ++next;
        std::string partial = path.substr(0, next);
        pos = next + 1;
        // Skip empty parts, drive names ("C:") and the server of a UNC path.
        if (partial.empty() || is_path_separator(partial.back())) continue;
        if (partial.size() == 2 && partial[1] == ':') continue;
        auto name = KX_TRY(win32::wide(partial));
        if (!::CreateDirectoryW(name.c_str(), nullptr)) {
            DWORD err = ::GetLastError();
            // The error was saved just above because GetFileAttributesW may overwrite it. An
            // existing directory counts as success, so parents that already exist are fine.
            if (is_directory(name)) continue;
            // "\\server" and "\\server\share" cannot be created; their children can.
            if (partial.size() > 2 && is_path_separator(partial[0]) && is_path_separator(partial[1]) &&
                std::count_if(partial.begin() + 2, partial.end(), is_path_separator) <= 1)
                continue;
            // For example, "//srv/share" has one separator after the leading two and is skipped
            // above, while "//srv/share/d" has two and reaches here when its creation fails.
            return fail(os_error_text_with_code(static_cast<int>(err)));
        }
    }
    return {};
}

Status set_read_only(const std::string& path, bool read_only) {
    auto name = KX_TRY(wide_path(path));
    DWORD attributes = ::GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return fail(last_os_error_with_code());
    // Changes only the read-only bit of the current attributes, and makes no call when the bit
    // already has the wanted value.
    DWORD wanted = read_only ? (attributes | FILE_ATTRIBUTE_READONLY) : (attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
    if (wanted == attributes) return {};
    // When clearing the bit leaves no attribute set, FILE_ATTRIBUTE_NORMAL is passed as the value
    // that means none.
    if (wanted == 0) wanted = FILE_ATTRIBUTE_NORMAL;
    if (!::SetFileAttributesW(name.c_str(), wanted)) return fail(last_os_error_with_code());
    return {};
}

namespace {

// Clears the read-only attribute of an existing file; returns whether it was set.
bool clear_read_only(const std::wstring& name) {
    DWORD a = ::GetFileAttributesW(name.c_str());
    // Missing files, files that are not read-only and directories all return false, so the caller
    // makes no second attempt.
    if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_READONLY) || (a & FILE_ATTRIBUTE_DIRECTORY)) return false;
    DWORD rest = a & ~DWORD{FILE_ATTRIBUTE_READONLY};
    return ::SetFileAttributesW(name.c_str(), rest ? rest : FILE_ATTRIBUTE_NORMAL) != 0;
}

// Best effort: adds the bit back to whatever attributes the file has now and ignores any failure,
// because the caller already reports the operation's error.
void restore_read_only(const std::wstring& name) {
    DWORD a = ::GetFileAttributesW(name.c_str());
    if (a != INVALID_FILE_ATTRIBUTES) ::SetFileAttributesW(name.c_str(), a | FILE_ATTRIBUTE_READONLY);
}

}  // namespace

// Windows refuses to replace or delete a read-only file, where POSIX looks at
// the folder only: the attribute is cleared for the operation (and put back
// when it still fails), so both systems behave alike.
Status rename_replace(const std::string& from, const std::string& to) {
    auto a = KX_TRY(wide_path(from));
    auto b = KX_TRY(wide_path(to));
    // REPLACE_EXISTING lets an existing target be overwritten, and WRITE_THROUGH makes the call
    // return only after the move is flushed to disk.
    constexpr DWORD flags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
    if (::MoveFileExW(a.c_str(), b.c_str(), flags)) return {};
    DWORD err = ::GetLastError();
    // Retried only when access was denied and the target really was read-only. If the retry also
    // fails, the retry's error is the one reported.
    if (err == ERROR_ACCESS_DENIED && clear_read_only(b)) {
        if (::MoveFileExW(a.c_str(), b.c_str(), flags)) return {};
        err = ::GetLastError();
        restore_read_only(b);
    }
    return fail(os_error_text_with_code(static_cast<int>(err)));
}

Status remove_file(const std::string& path) {
    auto name = KX_TRY(wide_path(path));
    if (::DeleteFileW(name.c_str())) return {};
    DWORD err = ::GetLastError();
    // Uses the same retry as rename_replace: only after access denied on a file whose read-only
    // bit could be cleared.
    if (err == ERROR_ACCESS_DENIED && clear_read_only(name)) {
        if (::DeleteFileW(name.c_str())) return {};
        err = ::GetLastError();
        restore_read_only(name);
    }
    return fail(os_error_text_with_code(static_cast<int>(err)));
}

Status make_private(const std::string& path) {
    // Files under the user's profile inherit its owner-only ACL; only check the file is there.
    auto name = KX_TRY(wide_path(path));
    if (::GetFileAttributesW(name.c_str()) == INVALID_FILE_ATTRIBUTES) return fail(last_os_error_with_code());
    return {};
}

Result<std::vector<DirEntry>> list_dir(const std::string& path) {
    auto name = KX_TRY(wide_path(path));
    if (!name.empty() && name.back() != L'/' && name.back() != L'\\') name += L'\\';
    name += L'*';
    WIN32_FIND_DATAW data;
    // FindExInfoBasic leaves out short 8.3 names, and LARGE_FETCH asks for bigger batches; only
    // the name and attributes are used below.
    HANDLE found = ::FindFirstFileExW(name.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                      FIND_FIRST_EX_LARGE_FETCH);
    std::vector<DirEntry> entries;
    if (found == INVALID_HANDLE_VALUE) {
        if (::GetLastError() == ERROR_FILE_NOT_FOUND) return entries;  // a drive root with nothing in it
        return fail(last_os_error_with_code());
    }
    // The search handle must be closed with FindClose, not CloseHandle, and this closes it on
    // every return path.
    std::unique_ptr<void, BOOL (*)(HANDLE)> search(found, ::FindClose);
    do {
        std::wstring_view w(data.cFileName);
        if (w == L"." || w == L"..") continue;
        // For a reparse point the find data carries its tag in dwReserved0, so links are
        // classified without opening each entry.
        DWORD tag = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? data.dwReserved0 : 0;
        entries.push_back({win32::narrow_lossy(w), kind_of(data.dwFileAttributes, tag)});
    } while (::FindNextFileW(found, &data));
    // A false from FindNextFileW is either the normal end or a real failure; only a real failure
    // discards the entries gathered so far.
    if (DWORD err = ::GetLastError(); err != ERROR_NO_MORE_FILES) return fail(os_error_text_with_code(static_cast<int>(err)));
    return entries;
}

bool is_path_separator(char c) { return c == '/' || c == '\\'; }

// The C runtime gives freed memory back on its own; nothing to trim here.
void release_free_memory() {}

// A failure is ignored, and the thread simply keeps its priority.
void lower_thread_priority() { (void)::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL); }

// Returns the calling thread's kernel plus user time in nanoseconds, or 0 when the query fails.
// For example, 25 ticks of each gives 50 × 100 = 5000 ns.
std::int64_t thread_cpu_ns() {
    FILETIME created, ended, kernel, user;
    if (!::GetThreadTimes(::GetCurrentThread(), &created, &ended, &kernel, &user)) return 0;
    auto ticks = [](const FILETIME& t) {
        return static_cast<std::int64_t>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
    };
    return (ticks(kernel) + ticks(user)) * 100;  // 100-nanosecond units
}

// Returns the machine's total physical memory in bytes, or 0 when it is unknown; no process or job
// limit is consulted.
std::uint64_t memory_limit() {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (!::GlobalMemoryStatusEx(&status)) return 0;
    return status.ullTotalPhys;
}

bool is_drive_path(std::string_view path) {
    // Only an ASCII letter, a colon and a separator qualify: "C:/x" and "c:\" match, while the
    // drive-relative "C:x" does not.
    bool letter = path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
    return letter && path[1] == ':' && is_path_separator(path[2]);
}

bool is_absolute_path(std::string_view path) {
    if (!path.empty() && is_path_separator(path[0])) return true;  // "\\server\share\..." or the drive's root
    return is_drive_path(path);
}

std::string separators_as_slash(std::string_view path) {
    std::string out(path);
    for (char& c : out)
        if (c == '\\') c = '/';
    return out;
}

// Adds "/" only when base lacks a trailing separator, and an empty base returns name unchanged:
// join("", "a") is "a", not "/a".
std::string join(const std::string& base, const std::string& name) {
    if (base.empty()) return name;
    if (is_path_separator(base.back())) return base + name;
    return base + "/" + name;
}

namespace {

std::size_t last_separator(const std::string& path) { return path.find_last_of("/\\"); }

}  // namespace

// Splits at either separator, so a path that ends in a separator gives an empty name.
std::string file_name(const std::string& path) {
    auto pos = last_separator(path);
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

// Keeps a root whole: "/a" gives "/" and "C:/a" gives "C:/". Otherwise it cuts at the last
// separator, so "C:/a/b" gives "C:/a", and a path with no separator gives "".
std::string parent_dir(const std::string& path) {
    auto pos = last_separator(path);
    if (pos == std::string::npos) return "";
    if (pos == 0) return path.substr(0, 1);
    if (pos == 2 && path[1] == ':') return path.substr(0, 3);  // "C:/"
    return path.substr(0, pos);
}

std::int64_t now_ms() {
    FILETIME ft;
    ::GetSystemTimePreciseAsFileTime(&ft);
    // Uses the precise system clock, converted to the same floored Unix-millisecond scale as file
    // times.
    return win32::filetime_ms(ft);
}

LocalTime local_time(std::int64_t ms) {
    auto [secs, millis] = floor_seconds(ms);
    constexpr std::int64_t epoch_ticks = 116444736000000000LL;
    // Whole seconds go back into FILETIME ticks at 10,000,000 per second plus the 1601 offset. For
    // example, secs 1 becomes 10,000,000 + epoch_ticks, and millis is carried aside to the result.
    std::uint64_t ticks = static_cast<std::uint64_t>(secs * 10000000LL + epoch_ticks);
    FILETIME ft{static_cast<DWORD>(ticks & 0xffffffffu), static_cast<DWORD>(ticks >> 32)};
    SYSTEMTIME utc{}, local{};
    // If either conversion fails, the result falls back to UTC. If the first one fails, utc is
    // still zero-initialised, so every date and time field returned is 0.
    if (!::FileTimeToSystemTime(&ft, &utc) || !::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) local = utc;
    return {local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond, millis};
}

}  // namespace kxlib::platform
