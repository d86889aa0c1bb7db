/*
 * POSIX implementation of root_files.h. LockFile owns one descriptor from open: flock locks it,
 * and read_all, append and clear work through the same descriptor. flock locks belong to the open
 * file description, so each open is a separate holder, and closing it releases the lock. The
 * *_if_exists functions turn ENOENT into an empty or false result and other errors into failures.
 * Calls interrupted by a signal are retried.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kxlib/platform/root_files.h"

namespace kxlib::platform {

namespace {

// flock, retried when a signal interrupts the wait.
int flock_retrying(int fd, int operation) {
    // Only EINTR repeats the call. errno is left as flock set it, for the caller to inspect.
    for (;;) {
        int rc = ::flock(fd, operation);
        if (rc == 0 || errno != EINTR) return rc;
    }
}

}  // namespace

// O_APPEND makes every write land at the current end of the file. O_NOFOLLOW refuses a symbolic
// link at the path, and O_CLOEXEC keeps the descriptor from programs started by exec. When writing
// is refused, one retry opens with O_RDONLY alone, without O_CREAT, so a missing file then fails.
Result<LockFile> LockFile::open(const std::string& path) {
    KX_CHECK(check_path(path));
    int flags = O_RDWR | O_APPEND | O_CREAT;
    for (;;) {
        int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) return LockFile(fd);
        if (errno == EINTR) continue;
        if ((errno == EACCES || errno == EROFS) && flags != O_RDONLY) {
            flags = O_RDONLY;
            continue;
        }
        return fail(last_os_error_with_code());
    }
}

// The descriptor held so far is closed first, which releases any lock it had.
LockFile& LockFile::operator=(LockFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

LockFile::~LockFile() {
    if (fd_ >= 0) ::close(fd_);
}

Result<bool> LockFile::try_lock_exclusive() {
    if (flock_retrying(fd_, LOCK_EX | LOCK_NB) == 0) return true;
    // EWOULDBLOCK means another holder has the lock.
    if (errno == EWOULDBLOCK) return false;
    return fail(last_os_error_with_code());
}

Status LockFile::lock_shared() {
    if (flock_retrying(fd_, LOCK_SH) != 0) return fail(last_os_error_with_code());
    return {};
}

Status LockFile::unlock() {
    if (flock_retrying(fd_, LOCK_UN) != 0) return fail(last_os_error_with_code());
    return {};
}

// pread reads from offset 0 in 4096-byte pieces until a read returns 0 bytes. It leaves the
// descriptor's own position alone.
Result<std::string> LockFile::read_all() {
    std::string text;
    char buf[4096];
    for (off_t at = 0;;) {
        ssize_t n = ::pread(fd_, buf, sizeof buf, at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error_with_code());
        }
        if (n == 0) return text;
        text.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
}

Status LockFile::append(std::string_view text) {
    while (!text.empty()) {
        // A short write removes only the bytes written and loops for the rest.
        ssize_t n = ::write(fd_, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error_with_code());
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Status LockFile::clear() {
    if (::ftruncate(fd_, 0) != 0) return fail(last_os_error_with_code());
    return {};
}

// stat follows links, so the kind is File, Directory or Other, never Symlink. Only ENOENT means
// absent; ENOTDIR and others are errors.
Result<std::optional<FileInfo>> file_info_if_exists(const std::string& path) {
    KX_CHECK(check_path(path));
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::optional<FileInfo>();
        return fail(last_os_error_with_code());
    }
    FileInfo info;
    info.kind = S_ISREG(st.st_mode)   ? FileKind::File
                : S_ISDIR(st.st_mode) ? FileKind::Directory
                                      : FileKind::Other;
    info.size = static_cast<std::uint64_t>(st.st_size);
    info.mtime_ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    info.read_only = (st.st_mode & 0222) == 0;
    return std::optional<FileInfo>(info);
}

Result<bool> touch_if_exists(const std::string& path) {
    KX_CHECK(check_path(path));
    // Null times set both access and modification time to now, following a symbolic link (flags
    // 0).
    if (::utimensat(AT_FDCWD, path.c_str(), nullptr, 0) == 0) return true;
    if (errno == ENOENT) return false;
    return fail(last_os_error_with_code());
}

Result<bool> rename_if_exists(const std::string& from, const std::string& to) {
    KX_CHECK(check_path(from));
    KX_CHECK(check_path(to));
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
    // rename also reports ENOENT when a folder on the path to `to` is missing, which likewise
    // gives false.
    if (errno == ENOENT) return false;
    return fail(last_os_error_with_code());
}

Result<bool> remove_if_exists(const std::string& path) {
    KX_CHECK(check_path(path));
    if (::unlink(path.c_str()) == 0) return true;
    if (errno == ENOENT) return false;
    return fail(last_os_error_with_code());
}

}  // namespace kxlib::platform
