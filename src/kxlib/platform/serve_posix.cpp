/*
 * Implements the POSIX side of serve.h: the listening socket, address formatting, the descriptor
 * limit, write checks and the stop signals. listen() builds a sockaddr from the literal address,
 * binds and listens on a non-blocking socket, then reads back the bound address so port 0 resolves
 * to the port the kernel picked. accept_waiting() is where connections are taken; accept() loops
 * over it and sleeps in poll() between empty tries, and stop() shuts the listener down so both
 * then fail with ListenerStopped. The signal helpers expect block_stop_signals() before any thread
 * starts, so SIGINT and SIGTERM stay pending until wait_for_stop_signal() collects them with
 * sigwait.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kxlib/platform/platform.h"
#include "kxlib/platform/serve.h"

namespace kxlib::platform {
namespace {

std::string format_host(const sockaddr_storage& ss) {
    // Zeroed so that an address inet_ntop cannot convert yields an empty host rather than stray
    // bytes.
    char text[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(ss).sin_addr, text, sizeof text);
    else if (ss.ss_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr, text, sizeof text);
    else return "?";
    return text;
}

std::string format_address(const sockaddr_storage& ss) {
    if (ss.ss_family == AF_INET)
        return format_host(ss) + ":" + std::to_string(ntohs(reinterpret_cast<const sockaddr_in&>(ss).sin_port));
    if (ss.ss_family == AF_INET6)
        return "[" + format_host(ss) + "]:" + std::to_string(ntohs(reinterpret_cast<const sockaddr_in6&>(ss).sin6_port));
    return "?";
}

// Failures of accept that concern only the connection being taken: the next one may succeed.
bool connection_fault(int error) {
    // Everything else, such as EMFILE, ENOMEM or EINVAL, is left for accept_waiting to report.
    switch (error) {
    case EINTR: case ECONNABORTED: case EPROTO: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN:
    case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH: case ETIMEDOUT:
        return true;
    default:
        return false;
    }
}

}  // namespace

Result<ServerSocket> ServerSocket::listen(const SocketAddress& address, int backlog) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    // Any family other than AF_INET is built as IPv6, copying 16 address bytes and the scope id.
    if (address.family == AF_INET) {
        auto& sa = reinterpret_cast<sockaddr_in&>(ss);
        sa.sin_family = AF_INET;
        sa.sin_port = htons(address.port);
        std::memcpy(&sa.sin_addr, address.addr, 4);
        len = sizeof sa;
    } else {
        auto& sa = reinterpret_cast<sockaddr_in6&>(ss);
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(address.port);
        std::memcpy(&sa.sin6_addr, address.addr, 16);
        sa.sin6_scope_id = address.scope_id;
        len = sizeof sa;
    }
    // Non-blocking, so that taking a connection the event loop saw never waits.
    int fd = ::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail(last_os_error_with_code());
    ServerSocket server;
    server.socket_ = Socket(fd);
    // SO_REUSEADDR lets a restarted server bind a port whose old connections still linger; a
    // failure to set it is ignored.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // On a failed bind or listen, the Socket inside server closes fd as it goes out of scope.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0 || ::listen(fd, backlog) != 0)
        return fail(last_os_error_with_code());
    sockaddr_storage bound{};
    socklen_t bound_len = sizeof bound;
    // With port 0 the kernel picks a free port, so address_ and port_ are taken from what was
    // actually bound.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0)
        return fail(last_os_error_with_code());
    server.address_ = format_address(bound);
    server.port_ = bound.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port)
                                              : ntohs(reinterpret_cast<sockaddr_in6&>(bound).sin6_port);
    return server;
}

Result<Socket> ServerSocket::accept() {
    for (;;) {
        // Failures pass straight on, including ListenerStopped once stop() shut the listener down.
        auto taken = KX_TRY(accept_waiting());
        if (taken) return std::move(taken->socket);
        // Sleeps until the listener is readable (a queued connection, or the shutdown from stop())
        // and tries again; the poll result is not checked.
        pollfd p{static_cast<int>(socket_.fd()), POLLIN, 0};
        ::poll(&p, 1, -1);
    }
}

Result<std::optional<ServerSocket::Accepted>> ServerSocket::accept_waiting() {
    for (;;) {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        // No SOCK_NONBLOCK is passed, so the new socket is blocking although the listener is not;
        // on Linux accept4 does not carry file status flags over.
        int fd = ::accept4(static_cast<int>(socket_.fd()), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd >= 0) {
            // Replies go out in pieces (frames, notes, then the decisive
            // envelope): none may wait for the client's delayed acknowledgement.
            int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            return Accepted{Socket(fd), format_host(peer), format_address(peer)};
        }
        // An empty queue is no connection, not an error.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
        // A connection that failed on its own, such as one reset before it was taken, is skipped
        // and the next one tried.
        if (connection_fault(errno)) continue;
        // shutdown() on a listening socket makes accept fail with EINVAL.
        if (errno == EINVAL) return fail(Error("listener stopped", ErrorKind::ListenerStopped));
        return fail(last_os_error_with_code());
    }
}

// Shutting down the listener wakes a thread in accept()'s poll, and its next accept4 then fails
// with EINVAL.
void ServerSocket::stop() { ::shutdown(socket_.fd(), SHUT_RDWR); }

Status set_io_timeout(Socket& socket, std::chrono::seconds timeout) {
    // Zero means no limit: reads and writes wait as long as the peer takes.
    if (timeout.count() == 0) return {};  // no limit
    // Through the socket's stall limit, which a TLS session's waits and the
    // socket's duplicates keep too; the texts stay the system's.
    return socket.limit_stalls({timeout, "", ""});
}

std::string peer_address(const Socket& socket) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(socket.fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
    return format_address(ss);
}

std::uint64_t raise_descriptor_limit() {
    rlimit limit{};
    // When the limit cannot be read, 1024 is reported.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    // The soft limit is raised to the hard one; if setrlimit refuses, the old limit is what gets
    // reported.
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    // An unlimited hard limit is still bounded by the kernel's per-process maximum.
    if (limit.rlim_cur == RLIM_INFINITY) return std::uint64_t{1} << 20;
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

Status check_writable(const std::string& folder, const std::string& file) {
    // Both paths need W_OK; AT_EACCESS checks with the effective user and group, and a path that
    // does not exist fails with ENOENT.
    for (const std::string* path : {&folder, &file}) {
        if (::faccessat(AT_FDCWD, path->c_str(), W_OK, AT_EACCESS) != 0)
            return fail(*path + " is not writable: " + last_os_error_with_code());
    }
    return {};
}

namespace {
sigset_t stop_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}
}  // namespace

Status block_stop_signals() {
    sigset_t set = stop_set();
    // pthread_sigmask returns its error number instead of setting errno, hence strerror(rc).
    if (int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) return fail(std::strerror(rc));
    return {};
}

std::string wait_for_stop_signal() {
    sigset_t set = stop_set();
    int sig = 0;
    // sigwait returns an error number on failure; it is retried until one of the two signals is
    // taken.
    while (::sigwait(&set, &sig) != 0) {
    }
    // The set holds only SIGINT and SIGTERM, so anything but SIGINT is SIGTERM.
    return sig == SIGINT ? "SIGINT" : "SIGTERM";
}

// With both signals blocked in every thread, this SIGTERM stays pending for the process until the
// sigwait in wait_for_stop_signal takes it.
void raise_stop_signal() { ::kill(::getpid(), SIGTERM); }

}  // namespace kxlib::platform
