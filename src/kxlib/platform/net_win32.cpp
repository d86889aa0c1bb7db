#include <charconv>
#include <cstring>
#include <memory>

#include "kxlib/platform/net.h"
#include "kxlib/platform/platform.h"
#include "kxlib/platform/win32.h"

namespace kxlib::platform {

namespace win32 {

Status ensure_winsock() {
    static const int started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (started != 0) return fail(os_error_text_with_code(started));
    return {};
}

}  // namespace win32

namespace {

std::string last_socket_error() { return os_error_text_with_code(::WSAGetLastError()); }

std::optional<std::uint32_t> parse_scope(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

Result<SOCKET> new_socket(int family, int protocol) {
    KX_CHECK(win32::ensure_winsock());
    SOCKET s = ::WSASocketW(family, SOCK_STREAM, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return fail(last_socket_error());
    return s;
}

Result<Socket> connect_sockaddr(int family, int protocol, const sockaddr* addr, int len) {
    SOCKET s = KX_TRY(new_socket(family, protocol));
    Socket socket(static_cast<Socket::Native>(s));
    if (::connect(s, addr, len) != 0) return fail(last_socket_error());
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
        // Windows' parser also takes forms such as "1.2.3" that POSIX rejects:
        // only four dotted decimal parts count as a literal address here.
        int dots = 0;
        for (char c : host) {
            if (c == '.') ++dots;
            else if (c < '0' || c > '9') return std::nullopt;
        }
        if (dots != 3) return std::nullopt;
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
    // A NUL byte would cut the name short and reach another host; an empty
    // name would make Windows' resolver answer with this machine's addresses.
    if (host.empty() || host.find('\0') != std::string::npos) return fail("could not resolve to any addresses");
    KX_CHECK(win32::ensure_winsock());
    auto whost = win32::wide(host);
    if (!whost) return fail("could not resolve to any addresses");
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    std::wstring service = std::to_wstring(port);
    ADDRINFOW* found = nullptr;
    int rc = ::GetAddrInfoW(whost->c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
        // A name the resolver does not know, or knows without addresses.
        if (rc == WSAHOST_NOT_FOUND || rc == WSANO_DATA) return fail("could not resolve to any addresses");
        return fail("failed to lookup address information: " + os_error_text(rc));
    }
    std::unique_ptr<ADDRINFOW, void (WSAAPI*)(PADDRINFOW)> list(found, ::FreeAddrInfoW);
    std::optional<Error> last_error;
    for (ADDRINFOW* ai = found; ai; ai = ai->ai_next) {
        auto socket = connect_sockaddr(ai->ai_family, ai->ai_protocol, ai->ai_addr, static_cast<int>(ai->ai_addrlen));
        if (socket) return socket;
        last_error = std::move(socket.error());
    }
    if (last_error) return fail(std::move(*last_error));
    return fail("could not resolve to any addresses");
}

Result<Listener> Listener::loopback() {
    SOCKET s = KX_TRY(new_socket(AF_INET, 0));
    Listener listener;
    listener.socket_ = Socket(static_cast<Socket::Native>(s));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Another program may not take over the port while it is ours.
    BOOL exclusive = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
    if (::bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || ::listen(s, 16) != 0)
        return fail(last_socket_error());
    int len = sizeof sa;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return fail(last_socket_error());
    listener.port_ = ntohs(sa.sin_port);
    return listener;
}

Result<Socket> Listener::accept() {
    for (;;) {
        SOCKET s = ::accept(static_cast<SOCKET>(socket_.fd()), nullptr, nullptr);
        if (s != INVALID_SOCKET) return Socket(static_cast<Socket::Native>(s));
        if (::WSAGetLastError() != WSAEINTR) return fail(last_socket_error());
    }
}

// Windows has no socketpair(): a loopback listener takes one connection, and
// the accepted end must be the one just connected (same address both ways).
Result<std::pair<Socket, Socket>> socket_pair() {
    auto listener = KX_TRY(Listener::loopback());
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(listener.port());
    auto a = KX_TRY(connect_sockaddr(AF_INET, 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa));
    auto b = KX_TRY(listener.accept());
    sockaddr_in mine{}, theirs{};
    int len1 = sizeof mine, len2 = sizeof theirs;
    if (::getsockname(static_cast<SOCKET>(a.fd()), reinterpret_cast<sockaddr*>(&mine), &len1) != 0 ||
        ::getpeername(static_cast<SOCKET>(b.fd()), reinterpret_cast<sockaddr*>(&theirs), &len2) != 0)
        return fail(last_socket_error());
    if (mine.sin_port != theirs.sin_port || mine.sin_addr.s_addr != theirs.sin_addr.s_addr)
        return fail("socket pair: an unexpected connection arrived");
    return std::pair<Socket, Socket>(std::move(a), std::move(b));
}

}  // namespace kxlib::platform
