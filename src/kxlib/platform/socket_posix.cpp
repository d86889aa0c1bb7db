#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "kxlib/platform/platform.h"
#include "kxlib/platform/socket_system.h"

namespace kxlib::platform {

namespace socket_system {

Result<std::size_t> receive(Socket::Native s, char* first, std::size_t first_size, char* second,
                            std::size_t second_size) {
    iovec parts[2] = {{first, first_size}, {second, second_size}};
    for (;;) {
        ssize_t n = ::readv(static_cast<int>(s), parts, 2);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail(last_os_error_with_code());
    }
}

Result<std::size_t> send(Socket::Native s, const char* data, std::size_t size) {
    for (;;) {
        // MSG_NOSIGNAL: a peer that went away is an error value, not SIGPIPE.
        ssize_t n = ::send(static_cast<int>(s), data, size, MSG_NOSIGNAL);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail(last_os_error_with_code());
    }
}

void close(Socket::Native s) { ::close(static_cast<int>(s)); }

}  // namespace socket_system

Result<Socket> Socket::duplicate() const {
    int fd = ::fcntl(static_cast<int>(fd_), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return fail(last_os_error_with_code());
    return Socket(fd);
}

}  // namespace kxlib::platform
