#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "kxlib/platform/platform.h"
#include "kxlib/platform/socket.h"

namespace kxlib::platform {

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

void Socket::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

Result<Socket> Socket::duplicate() const {
    int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return fail(last_os_error_with_code());
    return Socket(fd);
}

Status Socket::read_exact(void* buf, std::size_t size) {
    auto* p = static_cast<char*>(buf);
    while (size > 0) {
        ssize_t n = ::recv(fd_, p, size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error_with_code());
        }
        if (n == 0) return fail("failed to fill whole buffer");
        p += n;
        size -= static_cast<std::size_t>(n);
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
