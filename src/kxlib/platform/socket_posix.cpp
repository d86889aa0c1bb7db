#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kxlib/platform/platform.h"
#include "kxlib/platform/socket.h"

namespace kxlib::platform {

namespace {

// Bytes a read may take in beyond what was asked for.
constexpr std::size_t read_ahead = 64 * 1024;

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        read_buf_ = std::move(other.read_buf_);
        read_pos_ = other.read_pos_;
        read_end_ = other.read_end_;
        other.fd_ = -1;
        other.read_pos_ = other.read_end_ = 0;
    }
    return *this;
}

void Socket::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    read_pos_ = read_end_ = 0;
}

Result<Socket> Socket::duplicate() const {
    int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return fail(last_os_error_with_code());
    return Socket(fd);
}

Status Socket::read_exact(void* buf, std::size_t size) {
    auto* p = static_cast<char*>(buf);
    std::size_t buffered = std::min(size, read_end_ - read_pos_);
    if (buffered > 0) {
        std::memcpy(p, read_buf_.get() + read_pos_, buffered);
        read_pos_ += buffered;
        p += buffered;
        size -= buffered;
    }
    if (size == 0) return {};
    if (!read_buf_) read_buf_.reset(new char[read_ahead]);
    read_pos_ = read_end_ = 0;
    // One system read fills the request directly and keeps whatever else has
    // arrived; it blocks only until some of the requested bytes are there.
    while (size > 0) {
        iovec parts[2] = {{p, size}, {read_buf_.get(), read_ahead}};
        ssize_t n = ::readv(fd_, parts, 2);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error_with_code());
        }
        if (n == 0) return fail(Error("failed to fill whole buffer", ErrorKind::ClosedConnection));
        auto got = static_cast<std::size_t>(n);
        if (got < size) {
            p += got;
            size -= got;
        } else {
            read_end_ = got - size;
            size = 0;
        }
    }
    return {};
}

Status Socket::write_all(const void* buf, std::size_t size) {
    const auto* p = static_cast<const char*>(buf);
    while (size > 0) {
        // MSG_NOSIGNAL: a peer that went away is an error value, not SIGPIPE.
        ssize_t n = ::send(fd_, p, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error_with_code());
        }
        if (n == 0) return fail("failed to write whole buffer");
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace kxlib::platform
