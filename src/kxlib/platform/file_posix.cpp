/*
 * Implements File and the rename and flush helpers with POSIX descriptors. open_fd opens every
 * file with O_CLOEXEC, repeating the call when a signal interrupts it, and the factories wrap its
 * descriptor in a File. fd_ holds the descriptor, with -1 meaning closed; moves hand it over and
 * reset the source, and close or the destructor releases it. sync_dir and sync_filesystem share
 * flush_through_folder, which opens a folder only to flush it.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "kxlib/platform/file.h"
#include "kxlib/platform/write_loop.h"

namespace kxlib::platform {

namespace {

// The mode only matters with O_CREAT, and the umask narrows it: with a umask of 022 the default
// 0666 gives 0644.
Result<int> open_fd(const std::string& path, int flags, mode_t mode = 0666) {
    KX_CHECK(check_path(path));
    for (;;) {
        int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
        if (fd >= 0) return fd;
        if (errno != EINTR) return fail(last_os_error_with_code());
    }
}

// Opens the folder and calls flush (fsync, syncfs) on it.
Status flush_through_folder(const std::string& path, int (*flush)(int)) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(last_os_error_with_code());
    int rc = flush(fd);
    // errno is saved before close, which may overwrite it, so the error reported is the flush's
    // own.
    int saved = errno;
    ::close(fd);
    if (rc != 0) return fail(os_error_text_with_code(saved));
    return {};
}

}  // namespace

Result<File> File::open_read(const std::string& path) {
    int fd = KX_TRY(open_fd(path, O_RDONLY));
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return File(fd);
}

Result<File> File::create(const std::string& path) {
    return File(KX_TRY(open_fd(path, O_WRONLY | O_CREAT | O_TRUNC)));
}

Result<File> File::create_new(const std::string& path, bool read_only) {
    // O_EXCL fails with EEXIST on anything already at the path, a symbolic link included.
    // read_only only sets the permission bits, and this descriptor can still write because
    // permissions are checked at open.
    return File(KX_TRY(open_fd(path, O_WRONLY | O_CREAT | O_EXCL, read_only ? 0444 : 0666)));
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

File::~File() {
    if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> File::read(void* buf, std::size_t cap) {
    for (;;) {
        ssize_t n = ::read(fd_, buf, cap);
        // Zero means end of file; a short count is returned as is, and the caller reads again for
        // the rest.
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail(last_os_error_with_code());
    }
}

Status File::write_all(const void* buf, std::size_t size) {
    return write_every_byte(buf, size, [this](const char* p, std::size_t n) -> Result<std::size_t> {
        for (;;) {
            ssize_t put = ::write(static_cast<int>(fd_), p, n);
            if (put >= 0) return static_cast<std::size_t>(put);
            if (errno != EINTR) return fail(last_os_error_with_code());
        }
    });
}

Status File::seek(std::uint64_t offset) {
    if (::lseek(static_cast<int>(fd_), static_cast<off_t>(offset), SEEK_SET) < 0) return fail(last_os_error_with_code());
    return {};
}

Result<std::uint64_t> File::size() const {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return fail(last_os_error_with_code());
    return static_cast<std::uint64_t>(st.st_size);
}

Result<std::int64_t> File::modified_ms() const {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return fail(last_os_error_with_code());
    // Seconds and nanoseconds are joined into milliseconds and the rest is dropped: 5 s plus
    // 123456789 ns gives 5123.
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

Status File::close() {
    if (fd_ < 0) return {};
    int fd = fd_;
    // fd_ is cleared before the close so that neither a second close nor the destructor can close
    // the same number, which may already be reused.
    fd_ = -1;
    // The descriptor is released even when close reports an error; never retry it.
    if (::close(fd) != 0 && errno != EINTR) return fail(last_os_error_with_code());
    return {};
}

Status File::sync() {
    if (::fsync(fd_) != 0) return fail(last_os_error_with_code());
    return {};
}

Result<bool> rename_if_absent(const std::string& from, const std::string& to) {
    KX_CHECK(check_path(from));
    KX_CHECK(check_path(to));
    // RENAME_NOREPLACE makes the kernel refuse with EEXIST rather than replace the target, in the
    // same step as the rename.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    int err = errno;
    struct stat st;
    if (err == EEXIST) return false;
    // File systems without the flag: look, then rename.
    if (err == EINVAL || err == ENOSYS) {
        if (::lstat(to.c_str(), &st) == 0) return false;
        if (::rename(from.c_str(), to.c_str()) == 0) return true;
        err = errno;
    }
    if (::lstat(to.c_str(), &st) == 0) return false;
    return fail(os_error_text_with_code(err));
}

Status sync_dir(const std::string& path) { return flush_through_folder(path, ::fsync); }

Status File::lock_exclusive() {
    // LOCK_NB makes a lock held elsewhere fail at once with EWOULDBLOCK instead of waiting; the
    // lock lasts until the open file is closed.
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) return fail(last_os_error_with_code());
    return {};
}

Status File::bypass_cache(bool on) {
#ifdef O_DIRECT
    int flags = ::fcntl(static_cast<int>(fd_), F_GETFL);
    if (flags < 0) return fail(last_os_error_with_code());
    // Only the O_DIRECT bit changes and other status flags such as O_APPEND are kept. F_SETFL is
    // skipped when the bit is already as asked.
    int wanted = on ? flags | O_DIRECT : flags & ~O_DIRECT;
    if (wanted != flags && ::fcntl(static_cast<int>(fd_), F_SETFL, wanted) != 0) return fail(last_os_error_with_code());
    return {};
#else
    if (!on) return {};
    return fail("writes that bypass the file cache are not available here");
#endif
}

Status sync_filesystem(const std::string& path) { return flush_through_folder(path, ::syncfs); }

}  // namespace kxlib::platform
