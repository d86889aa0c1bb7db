#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include "kxlib/platform/net.h"
#include "kxlib/platform/platform.h"

namespace kxlib::platform {

namespace {

std::optional<std::uint32_t> parse_scope(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Waits for a connect that a signal interrupted and returns its outcome.
int finish_interrupted_connect(int fd) {
    pollfd pfd{fd, POLLOUT, 0};
    while (::poll(&pfd, 1, -1) < 0)
        if (errno != EINTR) return errno;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
}

Result<Socket> connect_sockaddr(int family, int protocol, const sockaddr* addr, socklen_t len) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, protocol);
    if (fd < 0) return fail(last_os_error_with_code());
    Socket socket(fd);
    if (::connect(fd, addr, len) != 0) {
        int err = errno;
        if (err == EINTR) err = finish_interrupted_connect(fd);
        if (err != 0) return fail(os_error_text_with_code(err));
    }
    return socket;
}

}  // namespace

std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    SocketAddress result;
    std::string host;
    std::string_view port_text;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        std::string_view inner = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
        auto percent = inner.find('%');
        if (percent != std::string_view::npos) {
            auto scope = parse_scope(inner.substr(percent + 1));
            if (!scope) return std::nullopt;
            result.scope_id = *scope;
            inner = inner.substr(0, percent);
        }
        host = std::string(inner);
        if (::inet_pton(AF_INET6, host.c_str(), result.addr) != 1) return std::nullopt;
        result.family = AF_INET6;
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = std::string(text.substr(0, colon));
        port_text = text.substr(colon + 1);
        if (::inet_pton(AF_INET, host.c_str(), result.addr) != 1) return std::nullopt;
        result.family = AF_INET;
    }
    auto port = parse_port(port_text);
    if (!port) return std::nullopt;
    result.port = *port;
    return result;
}

Result<Socket> connect_address(const SocketAddress& address) {
    if (address.family == AF_INET6) {
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(address.port);
        std::memcpy(&sa.sin6_addr, address.addr, 16);
        sa.sin6_scope_id = address.scope_id;
        return connect_sockaddr(AF_INET6, 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(address.port);
    std::memcpy(&sa.sin_addr, address.addr, 4);
    return connect_sockaddr(AF_INET, 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
}

Result<Socket> connect_host(const std::string& host, std::uint16_t port) {
    // A NUL byte would cut the name short and reach another host.
    if (host.find('\0') != std::string::npos) return fail("could not resolve to any addresses");
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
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
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, ::freeaddrinfo);
    std::optional<Error> last_error;
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        auto socket = connect_sockaddr(ai->ai_family, ai->ai_protocol, ai->ai_addr, ai->ai_addrlen);
        if (socket) return socket;
        last_error = std::move(socket.error());
    }
    if (last_error) return fail(std::move(*last_error));
    return fail("could not resolve to any addresses");
}

Result<Listener> Listener::loopback() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(last_os_error_with_code());
    Listener listener;
    listener.socket_ = Socket(fd);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0)
        return fail(last_os_error_with_code());
    socklen_t len = sizeof sa;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return fail(last_os_error_with_code());
    listener.port_ = ntohs(sa.sin_port);
    return listener;
}

Result<Socket> Listener::accept() {
    for (;;) {
        int fd = ::accept4(socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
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
