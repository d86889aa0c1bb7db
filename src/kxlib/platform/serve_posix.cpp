#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kxlib/platform/platform.h"
#include "kxlib/platform/serve.h"

namespace kxlib::platform {
namespace {

std::string format_address(const sockaddr_storage& ss) {
    char text[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
        const auto& sa = reinterpret_cast<const sockaddr_in&>(ss);
        ::inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(sa.sin_port));
    }
    if (ss.ss_family == AF_INET6) {
        const auto& sa = reinterpret_cast<const sockaddr_in6&>(ss);
        ::inet_ntop(AF_INET6, &sa.sin6_addr, text, sizeof text);
        return "[" + std::string(text) + "]:" + std::to_string(ntohs(sa.sin6_port));
    }
    return "?";
}

}  // namespace

Result<ServerSocket> ServerSocket::listen(const SocketAddress& address, int backlog) {
    sockaddr_storage ss{};
    socklen_t len = 0;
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
    int fd = ::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(last_os_error_with_code());
    ServerSocket server;
    server.socket_ = Socket(fd);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0 || ::listen(fd, backlog) != 0)
        return fail(last_os_error_with_code());
    sockaddr_storage bound{};
    socklen_t bound_len = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0)
        return fail(last_os_error_with_code());
    server.address_ = format_address(bound);
    server.port_ = bound.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port)
                                              : ntohs(reinterpret_cast<sockaddr_in6&>(bound).sin6_port);
    return server;
}

Result<Socket> ServerSocket::accept() {
    for (;;) {
        int fd = ::accept4(socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return Socket(fd);
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // shutdown() on a listening socket makes accept fail with EINVAL.
        if (errno == EINVAL) return fail(Error("listener stopped", ErrorKind::ListenerStopped));
        return fail(last_os_error_with_code());
    }
}

void ServerSocket::stop() { ::shutdown(socket_.fd(), SHUT_RDWR); }

Status set_io_timeout(Socket& socket, std::chrono::seconds timeout) {
    if (timeout.count() == 0) return {};  // no limit
    // Through the socket's stall limit, which a TLS session's waits and the
    // socket's duplicates keep too; the texts stay the system's.
    return socket.limit_stalls({timeout, "", ""});
}

void close_after_reply(Socket& socket) {
    if (!socket.is_open()) return;
    ::shutdown(socket.fd(), SHUT_WR);
    // A TLS connection runs non-blocking; the drain below waits on its time limit.
    if (int flags = ::fcntl(socket.fd(), F_GETFL); flags >= 0 && (flags & O_NONBLOCK))
        ::fcntl(socket.fd(), F_SETFL, flags & ~O_NONBLOCK);
    timeval tv{1, 0};
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[16384];
    std::size_t drained = 0;
    while (drained < (std::size_t{4} << 20)) {
        ssize_t n = ::recv(socket.fd(), buf, sizeof buf, 0);
        if (n <= 0) break;
        drained += static_cast<std::size_t>(n);
    }
    socket.close();
}

Result<std::vector<bool>> wait_ready(const std::vector<Readiness>& sockets, std::chrono::milliseconds timeout) {
    std::vector<pollfd> polled;
    polled.reserve(sockets.size());
    for (const Readiness& r : sockets)
        polled.push_back({static_cast<int>(r.fd), static_cast<short>(r.write ? POLLOUT : POLLIN), 0});
    int n = ::poll(polled.data(), polled.size(), static_cast<int>(timeout.count()));
    if (n < 0 && errno != EINTR) return fail(last_os_error_with_code());
    std::vector<bool> ready(sockets.size(), false);
    for (std::size_t i = 0; n > 0 && i < polled.size(); ++i) ready[i] = polled[i].revents != 0;
    return ready;
}

std::string peer_address(const Socket& socket) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(socket.fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
    return format_address(ss);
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
    if (int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) return fail(std::strerror(rc));
    return {};
}

std::string wait_for_stop_signal() {
    sigset_t set = stop_set();
    int sig = 0;
    while (::sigwait(&set, &sig) != 0) {
    }
    return sig == SIGINT ? "SIGINT" : "SIGTERM";
}

void raise_stop_signal() { ::kill(::getpid(), SIGTERM); }

}  // namespace kxlib::platform
