/*
 * POSIX file helpers for the server's backups. copy_file opens the source through open_retrying,
 * checks that it is a regular file, creates the target exclusively with the source's permission
 * bits, and has copy_bytes move exactly the size fstat reported. Any failure after the target
 * exists unlinks it. FolderLock holds a non-blocking flock on an open folder descriptor, and the
 * lock lasts until that descriptor closes.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <utility>

#include "kxlib/platform/file_copy.h"
#include "kxlib/platform/platform.h"

namespace kxlib::platform {

namespace {

// A descriptor closed when dropped.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Opens are retried while interrupted by a signal. O_CLOEXEC keeps the descriptor out of child
// processes.
Result<int> open_retrying(const std::string& path, int flags, mode_t mode = 0) {
    KX_CHECK(check_path(path));
    for (;;) {
        int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
        if (fd >= 0) return fd;
        if (errno != EINTR) return fail(path + ": " + last_os_error_with_code());
    }
}

// Copies `size` bytes: the kernel's copy (which may share blocks on file
// systems that can), else read and write through a buffer.
Status copy_bytes(int in, int out, std::uint64_t size, const std::string& from) {
    std::uint64_t total = 0;
    bool kernel_copy = true;
    std::unique_ptr<char[]> buffer;
    constexpr std::size_t chunk = 1 << 20;
    while (total < size) {
        // Each request is capped at 1 GiB, so a 3 GiB file takes at least three rounds.
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size - total, 1 << 30));
        ssize_t n = -1;
        if (kernel_copy) {
            n = ::copy_file_range(in, nullptr, out, nullptr, want, 0);
            // The switch to buffered copying happens only before any byte was copied. Once the
            // kernel copy has written data, these same errors fail the copy.
            if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) && total == 0) {
                kernel_copy = false;
                continue;
            }
        } else {
            if (!buffer) buffer.reset(new char[chunk]);
            // Reads at most 1 MiB, and the inner loop writes all n bytes, retrying interrupted
            // writes.
            n = ::read(in, buffer.get(), std::min(chunk, want));
            for (ssize_t done = 0; n > 0 && done < n;) {
                ssize_t w = ::write(out, buffer.get() + done, static_cast<std::size_t>(n - done));
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) return fail(last_os_error_with_code());
                done += w;
            }
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(from + ": " + last_os_error_with_code());
        // A source cut short after its size was read is a failure, not a shorter copy.
        if (n == 0) return fail(from + ": the file became shorter while it was copied");
        total += static_cast<std::uint64_t>(n);
    }
    return {};
}

}  // namespace

Result<bool> hard_link(const std::string& from, const std::string& to) {
    KX_CHECK(check_path(from));
    KX_CHECK(check_path(to));
    if (::link(from.c_str(), to.c_str()) == 0) return true;
    // These errors mean the link cannot be made here, so the result is false with nothing made.
    // Any other error fails.
    if (errno == EXDEV || errno == EPERM || errno == EMLINK || errno == EOPNOTSUPP) return false;
    return fail(to + ": " + last_os_error_with_code());
}

Result<std::uint64_t> copy_file(const std::string& from, const std::string& to) {
    Fd in(KX_TRY(open_retrying(from, O_RDONLY)));
    struct stat st;
    if (::fstat(in.fd, &st) != 0) return fail(from + ": " + last_os_error_with_code());
    if (!S_ISREG(st.st_mode)) return fail(from + ": not a file");
    // O_EXCL with O_NOFOLLOW fails on anything already at `to`, even a link. Masking with 0777
    // drops setuid, setgid and sticky bits.
    Fd out(KX_TRY(open_retrying(to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, st.st_mode & 0777)));
    auto size = static_cast<std::uint64_t>(st.st_size);
    auto copied = copy_bytes(in.fd, out.fd, size, from);
    // A failed close can lose written data, so it is reported. The exchange keeps Fd from closing
    // the descriptor again.
    if (copied && ::close(std::exchange(out.fd, -1)) != 0) copied = fail(to + ": " + last_os_error_with_code());
    if (!copied) {
        (void)::unlink(to.c_str());
        return fail(copied.error());
    }
    return size;
}

Result<std::string> canonical_path(const std::string& path) {
    KX_CHECK(check_path(path));
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return fail(path + ": " + last_os_error_with_code());
    return std::string(resolved.get());
}

Status remove_empty_dir(const std::string& path) {
    KX_CHECK(check_path(path));
    if (::rmdir(path.c_str()) != 0) return fail(path + ": " + last_os_error_with_code());
    return {};
}

Result<std::optional<FolderLock>> FolderLock::take(const std::string& path) {
    int fd = KX_TRY(open_retrying(path, O_RDONLY | O_DIRECTORY));
    // errno is saved before close, which may change it.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return std::nullopt;
        return fail(path + ": " + os_error_text_with_code(err));
    }
    return std::optional<FolderLock>(FolderLock(fd));
}

FolderLock::~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace kxlib::platform
