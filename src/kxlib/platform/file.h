#pragma once
// An open file handle, closed when dropped.
#include <cstddef>
#include <cstdint>
#include <string>

#include "kxlib/error.h"
#include "kxlib/platform/platform.h"

namespace kxlib::platform {

// The alignment of writes that bypass the file cache (File::bypass_cache).
inline constexpr std::size_t cache_bypass_alignment = 4096;

class File {
public:
    // Opens an existing file for reading, hinting sequential access.
    static Result<File> open_read(const std::string& path);
    // Creates or truncates a file for writing.
    static Result<File> create(const std::string& path);
    // Creates a file for writing that must not exist yet (links are not followed).
    // read_only: the file is made without write permission (POSIX: no write
    // bits; Windows: the read-only attribute), and this handle writes it all
    // the same.
    static Result<File> create_new(const std::string& path, bool read_only = false);

    File() = default;
    File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    bool is_open() const { return fd_ != -1; }

    // Up to cap bytes; 0 at the end of the file. Interrupted reads are retried.
    Result<std::size_t> read(void* buf, std::size_t cap);
    // Reads until cap bytes are in or the file ends; the count read.
    Result<std::size_t> read_full(void* buf, std::size_t cap) {
        std::size_t used = 0;
        while (used < cap) {
            std::size_t n = KX_TRY(read(static_cast<char*>(buf) + used, cap - used));
            if (n == 0) break;
            used += n;
        }
        return used;
    }
    // Writes every byte.
    Status write_all(const void* buf, std::size_t size);
    // Moves the read position to offset bytes from the start; reads past the
    // end then return 0.
    Status seek(std::uint64_t offset);
    // The size of the open file from its metadata.
    Result<std::uint64_t> size() const;
    // The open file's last-write time, whole milliseconds since the epoch.
    Result<std::int64_t> modified_ms() const;
    // Flushes the file's contents and metadata to disk.
    Status sync();
    // Closes the handle, reporting a failed close.
    Status close();
    // Takes an exclusive advisory lock on the file without waiting; it lasts
    // until the handle is closed.
    Status lock_exclusive();
    // With on, later writes go to the storage device without passing through
    // the system's file cache (Linux: O_DIRECT); each such write must then
    // start at a file offset, from an address and for a length that are all
    // multiples of cache_bypass_alignment. Fails where the system or the file
    // system cannot; off always succeeds on a file that was never switched on.
    Status bypass_cache(bool on);

private:
    explicit File(std::intptr_t fd) : fd_(fd) {}
    // A file descriptor on POSIX, a HANDLE on Windows; -1 when closed.
    std::intptr_t fd_ = -1;
};

// Everything a (small) file holds.
inline Result<std::string> read_whole_file(const std::string& path) {
    File file = KX_TRY(File::open_read(path));
    std::string text;
    char buffer[1 << 16];
    while (std::size_t n = KX_TRY(file.read(buffer, sizeof buffer))) text.append(buffer, n);
    return text;
}

// Renames from to `to` unless something (a file, a folder, a link) is at
// `to`: false then, with nothing renamed. Where the system offers it, the
// check and the rename are one step, so nothing that appears meanwhile is
// replaced.
Result<bool> rename_if_absent(const std::string& from, const std::string& to);

// Flushes a directory's entries (a rename or a new file in it) to disk.
Status sync_dir(const std::string& path);
// Flushes every file of the file system that holds the path (one call for many files).
Status sync_filesystem(const std::string& path);

}  // namespace kxlib::platform
