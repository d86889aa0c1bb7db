/*
 * Supplies the POSIX side of the net_system calls that net.cpp uses, plus name resolution, accept
 * and socket pairs. Every descriptor made here carries close-on-exec, and connect, poll and accept
 * are repeated or resumed after EINTR. A plain connect interrupted by a signal is finished by
 * waiting for writability and reading SO_ERROR. connect_within instead switches the socket to
 * non-blocking, polls until a deadline and restores the old flags on success. connect_host
 * resolves with getaddrinfo and hands the list to connect_first, freeing the list afterwards.
 */
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <memory>

#include "kxlib/platform/net.h"
#include "kxlib/platform/net_system.h"
#include "kxlib/platform/platform.h"

namespace kxlib::platform {

namespace {

// Waits for a connect that a signal interrupted and returns its outcome.
int finish_interrupted_connect(int fd) {
    // POLLOUT comes once the connection has succeeded or failed, and SO_ERROR then tells which;
    // the wait has no timeout, like the blocking connect it finishes.
    pollfd pfd{fd, POLLOUT, 0};
    while (::poll(&pfd, 1, -1) < 0)
        if (errno != EINTR) return errno;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
}

int fd_of(const Socket& socket) { return static_cast<int>(socket.fd()); }

}  // namespace

namespace net_system {

// inet_pton returns 1 on success, 0 for text not in the family's form and -1 for an unknown
// family; only 1 counts.
bool parse_address(int family, const std::string& text, void* out) { return ::inet_pton(family, text.c_str(), out) == 1; }

Result<Socket> stream_socket(int family, int protocol) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, protocol);
    if (fd < 0) return fail(last_os_error_with_code());
    return Socket(fd);
}

void send_without_delay(const Socket& socket) {
    int on = 1;
    ::setsockopt(fd_of(socket), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

Status connect(const Socket& socket, const sockaddr* addr, socklen_t len) {
    if (::connect(fd_of(socket), addr, len) != 0) {
        int err = errno;
        // Calling connect again would fail with EALREADY while the first attempt goes on, so the
        // outcome of that attempt is awaited instead.
        if (err == EINTR) err = finish_interrupted_connect(fd_of(socket));
        if (err != 0) return fail(os_error_text_with_code(err));
    }
    return {};
}

Status connect_within(const Socket& socket, const sockaddr* addr, socklen_t len, const ConnectLimit& limit) {
    int fd = fd_of(socket);
    int flags = ::fcntl(fd, F_GETFL);
    // In non-blocking mode connect returns EINPROGRESS at once, so the wait can be bounded with
    // poll.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(last_os_error_with_code());
    if (::connect(fd, addr, len) != 0) {
        // A signal does not stop a connect on a non-blocking socket: it goes on.
        if (errno != EINPROGRESS && errno != EINTR) return fail(last_os_error_with_code());
        using clock = std::chrono::steady_clock;
        // The deadline is fixed once so that time lost to interrupted polls still counts against
        // the limit.
        const auto deadline = clock::now() + limit.after;
        pollfd pfd{fd, POLLOUT, 0};
        for (;;) {
            // ceil rounds 0.4 ms left up to 1 ms, so poll is never given 0 while time remains.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
            if (left.count() <= 0) return fail(Error(limit.error, ErrorKind::TimedOut));
            // poll takes an int: a 30-day limit of 2592000000 ms waits INT_MAX ms per turn and
            // then loops.
            int ready = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
            if (ready > 0) break;
            if (ready < 0 && errno != EINTR) return fail(last_os_error_with_code());
        }
        int err = 0;
        socklen_t err_len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) return fail(last_os_error_with_code());
        if (err != 0) return fail(os_error_text_with_code(err));
    }
    // The old flags come back on each successful path, so the caller gets a blocking socket again.
    if (::fcntl(fd, F_SETFL, flags) != 0) return fail(last_os_error_with_code());
    return {};
}

Status bind_and_listen(const Socket& socket, const sockaddr_in& address) {
    if (::bind(fd_of(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_of(socket), 16) != 0)
        return fail(last_os_error_with_code());
    return {};
}

Result<std::uint16_t> local_port(const Socket& socket) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(fd_of(socket), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return fail(last_os_error_with_code());
    return ntohs(sa.sin_port);
}

}  // namespace net_system

Result<Socket> connect_host(const std::string& host, std::uint16_t port, const std::optional<ConnectLimit>& limit) {
    // A NUL byte would cut the name short and reach another host.
    if (host.find('\0') != std::string::npos) return fail("could not resolve to any addresses");
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICSERV marks the service as a port number, so no service lookup takes place.
    hints.ai_flags = AI_NUMERICSERV;
    std::string service = std::to_string(port);
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
        if (rc == EAI_SYSTEM) return fail(last_os_error_with_code());
        // A name the resolver does not know, or knows without addresses.
        bool unknown = rc == EAI_NONAME;
#ifdef EAI_NODATA
        unknown = unknown || rc == EAI_NODATA;
#endif
        if (unknown) return fail("could not resolve to any addresses");
        return fail(std::string("failed to lookup address information: ") + ::gai_strerror(rc));
    }
    // freeaddrinfo runs when this function returns, after connect_first is done with the list.
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, ::freeaddrinfo);
    return net_system::connect_first(found, limit);
}

Result<Socket> Listener::accept() {
    for (;;) {
        // accept4 sets close-on-exec in the same call, so an exec in between cannot inherit the
        // descriptor.
        int fd = ::accept4(fd_of(socket_), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return Socket(fd);
        if (errno != EINTR) return fail(last_os_error_with_code());
    }
}

Result<std::pair<Socket, Socket>> socket_pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return fail(last_os_error_with_code());
    return std::pair<Socket, Socket>(Socket(fds[0]), Socket(fds[1]));
}

}  // namespace kxlib::platform
