/*
 * POSIX versions of the tls_system calls. A session handle is an fcntl duplicate with
 * close-on-exec and O_NONBLOCK set. Sends and receives retry EINTR and report EAGAIN/EWOULDBLOCK
 * as would_block. Waits use poll(), errno is the error slot that classify reads, and IP literals
 * are recognised with inet_pton.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "kxlib/platform/platform.h"
#include "kxlib/platform/tls_system.h"

namespace kxlib::platform::tls_system {

// (O_NONBLOCK is shared by every handle of the connection: the socket's own
// reads and writes then go through the session, which never blocks.)
Result<Socket::Native> session_handle(Socket::Native s) {
    // F_DUPFD_CLOEXEC sets close-on-exec in the same call as the duplicate.
    int fd = ::fcntl(static_cast<int>(s), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return fail(last_os_error_with_code());
    int flags = ::fcntl(fd, F_GETFL);
    // On failure the new descriptor is closed so that it does not leak.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        auto error = last_os_error_with_code();
        ::close(fd);
        return fail(std::move(error));
    }
    return Socket::Native{fd};
}

void close(Socket::Native s) { ::close(static_cast<int>(s)); }

namespace {

Moved moved(ssize_t n) {
    if (n >= 0) return {static_cast<int>(n), false};
    // errno is read straight after the failed call, before anything can change it.
    return {-1, errno == EAGAIN || errno == EWOULDBLOCK};
}

int clamp(std::size_t size) { return static_cast<int>(size > INT_MAX ? INT_MAX : size); }

}  // namespace

Moved send(Socket::Native s, const char* data, std::size_t size) {
    for (;;) {
        // MSG_NOSIGNAL makes a vanished peer an EPIPE error instead of SIGPIPE.
        ssize_t n = ::send(static_cast<int>(s), data, static_cast<std::size_t>(clamp(size)), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        return moved(n);
    }
}

Moved receive(Socket::Native s, char* buf, std::size_t size) {
    for (;;) {
        ssize_t n = ::recv(static_cast<int>(s), buf, static_cast<std::size_t>(clamp(size)), 0);
        if (n < 0 && errno == EINTR) continue;
        return moved(n);
    }
}

Status wait(Socket::Native s, bool write, int ms) {
    pollfd p{static_cast<int>(s), static_cast<short>(write ? POLLOUT : POLLIN), 0};
    // A timeout, a ready socket and an interrupted poll all return success; revents is not
    // examined, and the caller retries the session.
    if (::poll(&p, 1, ms) < 0 && errno != EINTR) return fail(last_os_error_with_code());
    return {};
}

int last_error() { return errno; }
void clear_error() { errno = 0; }
// Uses EAGAIN's text.
Error timed_out() { return Error(os_error_text_with_code(EAGAIN), ErrorKind::TimedOut); }

bool is_ip_literal(const std::string& host) {
    unsigned char buf[16];
    // "[::1]" becomes "::1", while "[]" has size 2 and is left as is.
    std::string bare = host.size() > 2 && host.front() == '[' ? host.substr(1, host.size() - 2) : host;
    return ::inet_pton(AF_INET, bare.c_str(), buf) == 1 || ::inet_pton(AF_INET6, bare.c_str(), buf) == 1;
}

}  // namespace kxlib::platform::tls_system
