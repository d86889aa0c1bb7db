/*
 * Winsock versions of the tls_system calls. A session handle is a socket_system duplicate switched
 * to non-blocking with FIONBIO. Sends and receives retry WSAEINTR and report WSAEWOULDBLOCK as
 * would_block. Waits use WSAPoll, the Winsock last-error value is the error slot, and
 * create_self_signed only reports failure here.
 */
#include <algorithm>
#include <climits>

#include "kxlib/platform/platform.h"
#include "kxlib/platform/socket_system.h"
#include "kxlib/platform/tls.h"
#include "kxlib/platform/tls_system.h"
#include "kxlib/platform/win32.h"

namespace kxlib::platform {

namespace tls_system {

namespace {

SOCKET as_socket(Socket::Native s) { return static_cast<SOCKET>(s); }

int clamp(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, INT_MAX)); }

Moved moved(int n) {
    if (n != SOCKET_ERROR) return {n, false};
    // WSAGetLastError is read at once, before another Winsock call can replace it.
    return {-1, ::WSAGetLastError() == WSAEWOULDBLOCK};
}

}  // namespace

Result<Socket::Native> session_handle(Socket::Native s) {
    Socket::Native copy = KX_TRY(socket_system::duplicate(s));
    u_long on = 1;
    // If FIONBIO cannot be set, the duplicate is closed before failing, so no handle is left
    // behind.
    if (::ioctlsocket(as_socket(copy), FIONBIO, &on) != 0) {
        auto error = os_error_text_with_code(::WSAGetLastError());
        socket_system::close(copy);
        return fail(std::move(error));
    }
    return copy;
}

void close(Socket::Native s) { socket_system::close(s); }

Moved send(Socket::Native s, const char* data, std::size_t size) {
    for (;;) {
        // Flags are 0: a Winsock send to a vanished peer fails with an error and raises no signal.
        int n = ::send(as_socket(s), data, clamp(size), 0);
        if (n == SOCKET_ERROR && ::WSAGetLastError() == WSAEINTR) continue;
        return moved(n);
    }
}

Moved receive(Socket::Native s, char* buf, std::size_t size) {
    for (;;) {
        int n = ::recv(as_socket(s), buf, clamp(size), 0);
        if (n == SOCKET_ERROR && ::WSAGetLastError() == WSAEINTR) continue;
        return moved(n);
    }
}

Status wait(Socket::Native s, bool write, int ms) {
    WSAPOLLFD p{as_socket(s), static_cast<SHORT>(write ? POLLWRNORM : POLLRDNORM), 0};
    // Only SOCKET_ERROR fails. A timeout or a ready socket returns success, and the caller tries
    // the session again.
    if (::WSAPoll(&p, 1, ms) == SOCKET_ERROR) return fail(os_error_text_with_code(::WSAGetLastError()));
    return {};
}

int last_error() { return ::WSAGetLastError(); }
void clear_error() { ::WSASetLastError(0); }
// Uses WSAETIMEDOUT's text, the same code socket_system maps to TimedOut.
Error timed_out() { return Error(os_error_text_with_code(WSAETIMEDOUT), ErrorKind::TimedOut); }

bool is_ip_literal(const std::string& host) {
    unsigned char buf[16];
    // Brackets are stripped as on POSIX: "[::1]" becomes "::1".
    std::string bare = host.size() > 2 && host.front() == '[' ? host.substr(1, host.size() - 2) : host;
    return ::inet_pton(AF_INET, bare.c_str(), buf) == 1 || ::inet_pton(AF_INET6, bare.c_str(), buf) == 1;
}

}  // namespace tls_system

// The server, which makes its own identity, runs on Linux only.
Status create_self_signed(const std::string&, const std::string&, const std::string&) {
    // Always fails on this system; no file is created.
    return fail("a self-signed TLS identity is made by the server, which does not run on Windows");
}

}  // namespace kxlib::platform
