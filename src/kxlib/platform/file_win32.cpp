/*
 * Implements File and the rename and folder helpers on Windows, with the HANDLE kept in the
 * integer field fd_; -1 marks a closed File, and as_handle turns the field back into a HANDLE.
 * open_handle converts the path with win32::wide_path and opens it with win32::share_all as its
 * sharing mode. The three factories differ only in access, disposition and flags. Reads and writes
 * cap each call at max_io so the count fits a DWORD, and write_all leaves the handling of short
 * counts to write_every_byte.
 */
#include "kxlib/platform/file.h"

#include <algorithm>

#include "kxlib/platform/win32.h"
#include "kxlib/platform/write_loop.h"

namespace kxlib::platform {

namespace {

HANDLE as_handle(std::intptr_t fd) { return reinterpret_cast<HANDLE>(fd); }

Result<std::intptr_t> open_handle(const std::string& path, DWORD access, DWORD disposition, DWORD flags) {
    auto name = KX_TRY(win32::wide_path(path));
    HANDLE h = ::CreateFileW(name.c_str(), access, win32::share_all, nullptr, disposition, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(last_os_error_with_code());
    // -1 as intptr_t is the value of INVALID_HANDLE_VALUE, so -1 can mark a closed File without
    // ever naming a handle that open_handle returns.
    return reinterpret_cast<std::intptr_t>(h);
}

// Reads and writes take a 32-bit count.
constexpr std::size_t max_io = 1u << 30;

}  // namespace

Result<File> File::open_read(const std::string& path) {
    // OPEN_EXISTING fails when the file is missing, and the sequential-scan flag tunes read-ahead
    // for front-to-back reads.
    return File(KX_TRY(open_handle(path, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN)));
}

Result<File> File::create(const std::string& path) {
    // CREATE_ALWAYS empties an existing file and creates a missing one.
    return File(KX_TRY(open_handle(path, GENERIC_WRITE, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL)));
}

Result<File> File::create_new(const std::string& path, bool read_only) {
    // CREATE_NEW fails on anything already there, a link included.
    DWORD attributes = read_only ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
    return File(KX_TRY(open_handle(path, GENERIC_WRITE, CREATE_NEW, attributes)));
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (fd_ != -1) ::CloseHandle(as_handle(fd_));
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

File::~File() {
    if (fd_ != -1) ::CloseHandle(as_handle(fd_));
}

Result<std::size_t> File::read(void* buf, std::size_t cap) {
    DWORD got = 0;
    // A larger cap is read in part, and the short count tells the caller to read again: asking for
    // 3 GiB reads at most 1 GiB.
    if (!::ReadFile(as_handle(fd_), buf, static_cast<DWORD>(std::min(cap, max_io)), &got, nullptr)) {
        // ERROR_HANDLE_EOF becomes a zero count, the same answer a successful read at the end
        // gives.
        if (::GetLastError() == ERROR_HANDLE_EOF) return std::size_t{0};
        return fail(last_os_error_with_code());
    }
    return static_cast<std::size_t>(got);
}

Status File::write_all(const void* buf, std::size_t size) {
    return write_every_byte(buf, size, [this](const char* p, std::size_t n) -> Result<std::size_t> {
        DWORD put = 0;
        // Each call writes at most max_io bytes and returns the count, which leaves the rest to
        // further calls.
        if (!::WriteFile(as_handle(fd_), p, static_cast<DWORD>(std::min(n, max_io)), &put, nullptr))
            return fail(last_os_error_with_code());
        return std::size_t{put};
    });
}

Status File::seek(std::uint64_t offset) {
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(offset);
    if (!::SetFilePointerEx(as_handle(fd_), to, nullptr, FILE_BEGIN)) return fail(last_os_error_with_code());
    return {};
}

Result<std::uint64_t> File::size() const {
    LARGE_INTEGER size;
    if (!::GetFileSizeEx(as_handle(fd_), &size)) return fail(last_os_error_with_code());
    return static_cast<std::uint64_t>(size.QuadPart);
}

Result<std::int64_t> File::modified_ms() const {
    FILETIME written;
    if (!::GetFileTime(as_handle(fd_), nullptr, nullptr, &written)) return fail(last_os_error_with_code());
    return win32::filetime_ms(written);
}

Status File::close() {
    if (fd_ == -1) return {};
    HANDLE h = as_handle(fd_);
    // fd_ is cleared first so the destructor never closes the handle again, whether or not
    // CloseHandle succeeds.
    fd_ = -1;
    if (!::CloseHandle(h)) return fail(last_os_error_with_code());
    return {};
}

// An open handle cannot change its caching here: every write goes through
// the file cache.
Status File::bypass_cache(bool on) {
    if (!on) return {};
    return fail("writes that bypass the file cache are not available here");
}

Status File::sync() {
    if (!::FlushFileBuffers(as_handle(fd_))) return fail(last_os_error_with_code());
    return {};
}

Result<bool> rename_if_absent(const std::string& from, const std::string& to) {
    auto a = KX_TRY(win32::wide_path(from));
    auto b = KX_TRY(win32::wide_path(to));
    // Without MOVEFILE_REPLACE_EXISTING the move fails on anything at the target.
    if (::MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_WRITE_THROUGH)) return true;
    DWORD err = ::GetLastError();
    // Either exists code, or any target found after the failure, counts as taken and gives false
    // rather than an error.
    if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS ||
        ::GetFileAttributesW(b.c_str()) != INVALID_FILE_ATTRIBUTES)
        return false;
    return fail(os_error_text_with_code(static_cast<int>(err)));
}

Status sync_dir(const std::string& path) {
    // NTFS journals directory entries itself and renames are written through
    // (rename_replace); a folder cannot be flushed without administrator rights.
    // Only check that the folder is there.
    auto name = KX_TRY(win32::wide_path(path));
    DWORD a = ::GetFileAttributesW(name.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return fail(last_os_error_with_code());
    return {};
}

}  // namespace kxlib::platform
