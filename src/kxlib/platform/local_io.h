#pragma once
// File and console access for the log and the login stores: unbuffered
// appends, owner-only file creation, standard output and error, and
// detached threads.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "kxlib/error.h"

namespace kxlib::platform {

// A file opened for appending (created when missing); every write goes
// straight to the kernel, with no user-space buffer. Closed on destruction.
class AppendFile {
public:
    static Result<AppendFile> open(const std::string& path);

    AppendFile() = default;
    AppendFile(AppendFile&& other) noexcept;
    AppendFile& operator=(AppendFile&& other) noexcept;
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;
    ~AppendFile();

    // The file's current length.
    Result<std::uint64_t> size() const;
    // Writes every byte, retrying short writes; `written` receives the bytes
    // that reached the file, also when the write fails part way.
    Status write_all(std::string_view bytes, std::size_t& written);
    // Flushes the file's contents to disk.
    Status sync();
    bool is_open() const { return fd_ != -1; }

private:
    explicit AppendFile(std::intptr_t fd) : fd_(fd) {}
    // A file descriptor on POSIX, a HANDLE on Windows; -1 when closed.
    std::intptr_t fd_ = -1;
};

// Write directly to the process's standard output and standard error.
Status write_stdout(std::string_view bytes);
Status write_stderr(std::string_view bytes);

// Creates an empty file readable and writable by its owner only. A file that
// exists already is left as it is.
Status create_private_file(const std::string& path);

// Runs the function on a new detached thread.
Status spawn_detached(std::function<void()> job);

}  // namespace kxlib::platform
