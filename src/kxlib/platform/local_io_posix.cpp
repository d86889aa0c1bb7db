/*
 * Implements AppendFile, the standard-stream writers, private file creation and detached threads
 * on POSIX. AppendFile owns one descriptor opened with O_APPEND, and its moves hand that
 * descriptor over with std::exchange, leaving -1 behind. All byte output goes through write_fd,
 * which retries short and interrupted writes and counts what reached the descriptor.
 * spawn_detached gives a heap copy of the job to run_job, which takes ownership and frees it.
 */
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "kxlib/platform/local_io.h"
#include "kxlib/platform/platform.h"

namespace kxlib::platform {

namespace {

Status write_fd(int fd, std::string_view bytes, std::size_t& written) {
    written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error_with_code());
        }
        // A short write just advances the count: 10 bytes with 4 taken leaves 6 for the next call.
        // On failure, written keeps what the earlier calls took.
        written += static_cast<std::size_t>(n);
    }
    return {};
}

void* run_job(void* arg) {
    std::unique_ptr<std::function<void()>> job(static_cast<std::function<void()>*>(arg));
    (*job)();
    return nullptr;
}

}  // namespace

Result<AppendFile> AppendFile::open(const std::string& path) {
    KX_CHECK(check_path(path));
    // O_APPEND moves to the end inside each write, so writes through other descriptors to the same
    // file are not overwritten.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return fail(last_os_error_with_code());
    return AppendFile(fd);
}

AppendFile::AppendFile(AppendFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

AppendFile::~AppendFile() {
    if (fd_ >= 0) ::close(fd_);
}

Result<std::uint64_t> AppendFile::size() const {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return fail(last_os_error_with_code());
    return static_cast<std::uint64_t>(st.st_size);
}

Status AppendFile::write_all(std::string_view bytes, std::size_t& written) { return write_fd(fd_, bytes, written); }

Status AppendFile::sync() {
    if (::fsync(fd_) != 0) return fail(last_os_error_with_code());
    return {};
}

Status write_stdout(std::string_view bytes) {
    std::size_t written = 0;
    return write_fd(STDOUT_FILENO, bytes, written);
}

Status write_stderr(std::string_view bytes) {
    std::size_t written = 0;
    return write_fd(STDERR_FILENO, bytes, written);
}

Status create_private_file(const std::string& path) {
    KX_CHECK(check_path(path));
    // 0600 gives read and write to the owner only. O_EXCL keeps an existing file from being
    // opened, so its mode and content stay as they are.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return {};
        return fail(last_os_error_with_code());
    }
    ::close(fd);
    return {};
}

Status spawn_detached(std::function<void()> job) {
    auto owned = std::make_unique<std::function<void()>>(std::move(job));
    pthread_attr_t attr;
    if (int rc = ::pthread_attr_init(&attr); rc != 0) return fail(os_error_text_with_code(rc));
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = ::pthread_create(&thread, &attr, run_job, owned.get());
    ::pthread_attr_destroy(&attr);
    // On failure owned still holds the job and frees it when it goes out of scope.
    if (rc != 0) return fail(os_error_text_with_code(rc));
    owned.release();  // the thread owns the job now
    return {};
}

}  // namespace kxlib::platform
