/*
 * Implements AppendFile, the standard-stream writers, private file creation and detached threads
 * with Win32 handles. AppendFile keeps its HANDLE in the integer fd_, with -1 meaning closed. Both
 * AppendFile writes and console output pass through write_handle, which splits large buffers and
 * counts the bytes written. The standard output and error writers look up their handle on every
 * call. spawn_detached gives a heap copy of the job to run_job, which takes ownership of it.
 */
#include <algorithm>
#include <memory>
#include <utility>

#include "kxlib/platform/local_io.h"
#include "kxlib/platform/platform.h"
#include "kxlib/platform/win32.h"

namespace kxlib::platform {

namespace {

HANDLE as_handle(std::intptr_t fd) { return reinterpret_cast<HANDLE>(fd); }

Status write_handle(HANDLE h, std::string_view bytes, std::size_t& written) {
    written = 0;
    while (written < bytes.size()) {
        // Each WriteFile takes at most 2^30 bytes so the count fits a DWORD: 3 GiB goes out in at
        // least three calls.
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written, 1u << 30));
        DWORD put = 0;
        if (!::WriteFile(h, bytes.data() + written, chunk, &put, nullptr)) return fail(last_os_error_with_code());
        // A successful write of zero bytes would otherwise repeat forever, so it ends the loop as
        // an error.
        if (put == 0) return fail("failed to write whole buffer");
        written += put;
    }
    return {};
}

Status write_std(DWORD which, std::string_view bytes) {
    HANDLE h = ::GetStdHandle(which);
    // GetStdHandle returns INVALID_HANDLE_VALUE on failure and null when the process has no such
    // handle, so the two cases are told apart.
    if (h == INVALID_HANDLE_VALUE) return fail(last_os_error_with_code());
    if (h == nullptr) return {};  // a process without that stream: nothing to write to
    std::size_t written = 0;
    return write_handle(h, bytes, written);
}

DWORD WINAPI run_job(void* arg) {
    // The thread takes ownership of the heap copy and frees it once the job returns.
    std::unique_ptr<std::function<void()>> job(static_cast<std::function<void()>*>(arg));
    (*job)();
    return 0;
}

}  // namespace

Result<AppendFile> AppendFile::open(const std::string& path) {
    auto name = KX_TRY(win32::wide_path(path));
    // Append-only access makes every write land at the end, as O_APPEND does;
    // FILE_SHARE_DELETE lets the log be renamed away while it is open.
    HANDLE h = ::CreateFileW(name.c_str(), FILE_APPEND_DATA | SYNCHRONIZE | FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(last_os_error_with_code());
    return AppendFile(reinterpret_cast<std::intptr_t>(h));
}

AppendFile::AppendFile(AppendFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
    if (this != &other) {
        if (fd_ != -1) ::CloseHandle(as_handle(fd_));
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

AppendFile::~AppendFile() {
    if (fd_ != -1) ::CloseHandle(as_handle(fd_));
}

Result<std::uint64_t> AppendFile::size() const {
    LARGE_INTEGER size;
    // GetFileSizeEx needs FILE_READ_ATTRIBUTES, which open asks for alongside the append access.
    if (!::GetFileSizeEx(as_handle(fd_), &size)) return fail(last_os_error_with_code());
    return static_cast<std::uint64_t>(size.QuadPart);
}

Status AppendFile::write_all(std::string_view bytes, std::size_t& written) {
    return write_handle(as_handle(fd_), bytes, written);
}

Status AppendFile::sync() {
    if (!::FlushFileBuffers(as_handle(fd_))) return fail(last_os_error_with_code());
    return {};
}

Status write_stdout(std::string_view bytes) { return write_std(STD_OUTPUT_HANDLE, bytes); }

Status write_stderr(std::string_view bytes) { return write_std(STD_ERROR_HANDLE, bytes); }

Status create_private_file(const std::string& path) {
    // The configuration folder lies in the user's profile, whose ACL already
    // keeps other users out; new files inherit it.
    auto name = KX_TRY(win32::wide_path(path));
    // CREATE_NEW opens nothing that already exists, so an existing file keeps its content and
    // permissions.
    HANDLE h = ::CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD err = ::GetLastError();
        if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) return {};
        return fail(os_error_text_with_code(static_cast<int>(err)));
    }
    ::CloseHandle(h);
    return {};
}

Status spawn_detached(std::function<void()> job) {
    auto owned = std::make_unique<std::function<void()>>(std::move(job));
    HANDLE thread = ::CreateThread(nullptr, 0, run_job, owned.get(), 0, nullptr);
    // On failure owned still holds the job and frees it.
    if (!thread) return fail(last_os_error_with_code());
    owned.release();  // the thread owns the job now
    ::CloseHandle(thread);  // detached: nobody waits for it
    return {};
}

}  // namespace kxlib::platform
