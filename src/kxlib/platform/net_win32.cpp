/*
 * Windows versions of the socket calls declared in net_system.h, plus host connection, accepting
 * and a connected socket pair. Winsock is started once per process through ensure_winsock, which
 * both socket creation and name lookup call first. connect_host turns a host name into the
 * resolver's address list and hands it to connect_first, which tries each entry through
 * connect_sockaddr until one connects. Socket errors are read from WSAGetLastError and turned into
 * text with the error code, and waits are retried when a signal interrupts them.
 */
#include <memory>

#include "kxlib/platform/net.h"
#include "kxlib/platform/net_system.h"
#include "kxlib/platform/platform.h"
#include "kxlib/platform/win32.h"

namespace kxlib::platform {

namespace win32 {

// The lambda runs only on the first call, requesting Winsock 2.2. The function-local static makes
// that start happen once even when threads race. Its result is kept, so a failed start is reported
// again on every later call and never retried.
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

// Winsock reports failures through WSAGetLastError, not errno, so every socket failure here goes
// through this function.
std::string last_socket_error() { return os_error_text_with_code(::WSAGetLastError()); }

SOCKET as_socket(const Socket& socket) { return static_cast<SOCKET>(socket.fd()); }

}  // namespace

namespace net_system {

bool parse_address(int family, const std::string& text, void* out) {
    if (family == AF_INET) {
        // Windows' parser also takes forms such as "1.2.3" that POSIX rejects:
        // only four dotted decimal parts count as a literal address here.
        int dots = 0;
        for (char c : text) {
            if (c == '.') ++dots;
            else if (c < '0' || c > '9') return false;
        }
        if (dots != 3) return false;
    }
    return ::inet_pton(family, text.c_str(), out) == 1;
}

Result<Socket> stream_socket(int family, int protocol) {
    KX_CHECK(win32::ensure_winsock());
    // WSA_FLAG_NO_HANDLE_INHERIT keeps the socket out of child processes. WSA_FLAG_OVERLAPPED
    // allows overlapped I/O on it.
    SOCKET s = ::WSASocketW(family, SOCK_STREAM, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return fail(last_socket_error());
    return Socket(static_cast<Socket::Native>(s));
}

void send_without_delay(const Socket& socket) {
    BOOL on = TRUE;
    ::setsockopt(as_socket(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

Status connect(const Socket& socket, const sockaddr* addr, socklen_t len) {
    if (::connect(as_socket(socket), addr, len) != 0) return fail(last_socket_error());
    return {};
}

// Non-blocking mode lets connect return WSAEWOULDBLOCK at once while the connection is in
// progress, so select can bound the wait. When connect succeeds immediately, the wait is skipped.
Status connect_within(const Socket& socket, const sockaddr* addr, socklen_t len, const ConnectLimit& limit) {
    SOCKET s = as_socket(socket);
    u_long non_blocking = 1;
    if (::ioctlsocket(s, FIONBIO, &non_blocking) != 0) return fail(last_socket_error());
    if (::connect(s, addr, len) != 0) {
        if (::WSAGetLastError() != WSAEWOULDBLOCK) return fail(last_socket_error());
        // Success shows in the write set, failure in the exception set.
        fd_set done, failed;
        FD_ZERO(&done);
        FD_ZERO(&failed);
        FD_SET(s, &done);
        FD_SET(s, &failed);
        long long ms = limit.after.count();
        // The limit is split into seconds and microseconds: 2500 ms becomes {2, 500000}.
        timeval wait{static_cast<long>(ms / 1000), static_cast<long>(ms % 1000 * 1000)};
        // Windows ignores select's first argument; the sets alone name the socket.
        int ready = ::select(0, nullptr, &done, &failed, &wait);
        if (ready == SOCKET_ERROR) return fail(last_socket_error());
        // Nothing became ready before the limit, so the caller's own error text is used, marked
        // TimedOut.
        if (ready == 0) return fail(Error(limit.error, ErrorKind::TimedOut));
        // If the socket is not in the failure set, it is in the write set, and the connection is
        // made.
        if (FD_ISSET(s, &failed)) {
            int err = 0;
            int err_len = sizeof err;
            // SO_ERROR holds the reason the pending connect failed.
            if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &err_len) != 0)
                return fail(last_socket_error());
            return fail(os_error_text_with_code(err));
        }
    }
    u_long blocking = 0;
    if (::ioctlsocket(s, FIONBIO, &blocking) != 0) return fail(last_socket_error());
    return {};
}

// The SO_EXCLUSIVEADDRUSE result is not checked. Bind and listen (backlog 16) share one failure
// path, so the error is whichever call failed.
Status bind_and_listen(const Socket& socket, const sockaddr_in& address) {
    // Another program may not take over the port while it is ours.
    BOOL exclusive = TRUE;
    ::setsockopt(as_socket(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                 sizeof exclusive);
    if (::bind(as_socket(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(as_socket(socket), 16) != 0)
        return fail(last_socket_error());
    return {};
}

// getsockname reads the address back into a sockaddr_in. sin_port arrives in network order and is
// converted with ntohs.
Result<std::uint16_t> local_port(const Socket& socket) {
    sockaddr_in sa{};
    int len = sizeof sa;
    if (::getsockname(as_socket(socket), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return fail(last_socket_error());
    return ntohs(sa.sin_port);
}

}  // namespace net_system

// AF_UNSPEC asks for both IPv4 and IPv6 addresses. AI_NUMERICSERV makes the port text, such as
// L"443" for port 443, be taken as a number rather than looked up as a service name. A host that
// cannot be converted to UTF-16 gives the same text as an unknown name.
Result<Socket> connect_host(const std::string& host, std::uint16_t port, const std::optional<ConnectLimit>& limit) {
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
    // The list is freed with FreeAddrInfoW when the function returns, after connect_first has
    // finished walking it.
    std::unique_ptr<ADDRINFOW, void (WSAAPI*)(PADDRINFOW)> list(found, ::FreeAddrInfoW);
    return net_system::connect_first(found, limit);
}

Result<Socket> Listener::accept() {
    for (;;) {
        // Only WSAEINTR repeats the accept; any other failure is returned.
        SOCKET s = ::accept(as_socket(socket_), nullptr, nullptr);
        if (s != INVALID_SOCKET) return Socket(static_cast<Socket::Native>(s));
        if (::WSAGetLastError() != WSAEINTR) return fail(last_socket_error());
    }
}

// Windows has no socketpair(): a loopback listener takes one connection, and
// the accepted end must be the one just connected (same address both ways).
Result<std::pair<Socket, Socket>> socket_pair() {
    // The connection is made before accept runs. Another local program could connect to the same
    // port in between, so accept may return that connection instead.
    auto listener = KX_TRY(Listener::loopback());
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(listener.port());
    auto a = KX_TRY(net_system::connect_sockaddr(AF_INET, 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa));
    auto b = KX_TRY(listener.accept());
    sockaddr_in mine{}, theirs{};
    int len1 = sizeof mine, len2 = sizeof theirs;
    if (::getsockname(as_socket(a), reinterpret_cast<sockaddr*>(&mine), &len1) != 0 ||
        ::getpeername(as_socket(b), reinterpret_cast<sockaddr*>(&theirs), &len2) != 0)
        return fail(last_socket_error());
    if (mine.sin_port != theirs.sin_port || mine.sin_addr.s_addr != theirs.sin_addr.s_addr)
        return fail("socket pair: an unexpected connection arrived");
    return std::pair<Socket, Socket>(std::move(a), std::move(b));
}

}  // namespace kxlib::platform
