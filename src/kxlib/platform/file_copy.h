#pragma once
// Copying files and folders between trees, for the server's backups. POSIX
// only (the server runs on Linux): no Windows backend.
#include <cstdint>
#include <optional>
#include <string>

#include "kxlib/error.h"

namespace kxlib::platform {

// Makes `to` a second name of the file `from`. False, and nothing made, when
// the two are on different file systems or the file system has no hard links.
Result<bool> hard_link(const std::string& from, const std::string& to);

// Copies the file `from` into a new file `to` (which must not exist),
// unflushed: the bytes it holds when opened, and its permission bits less
// the umask; the number of bytes copied.
Result<std::uint64_t> copy_file(const std::string& from, const std::string& to);

// The absolute path with every symbolic link, "." and ".." resolved; the
// path must exist.
Result<std::string> canonical_path(const std::string& path);

// Removes an empty folder.
Status remove_empty_dir(const std::string& path);

// An exclusive advisory lock on a folder, held until dropped.
class FolderLock {
public:
    // Nothing, at once, when another process holds the lock.
    static Result<std::optional<FolderLock>> take(const std::string& path);

    FolderLock(FolderLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FolderLock& operator=(FolderLock&&) = delete;
    FolderLock(const FolderLock&) = delete;
    ~FolderLock();

private:
    explicit FolderLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace kxlib::platform
