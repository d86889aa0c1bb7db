#include <algorithm>
#include <climits>

#include "kxlib/platform/platform.h"
#include "kxlib/platform/socket_system.h"
#include "kxlib/platform/win32.h"

namespace kxlib::platform {

namespace {

SOCKET as_socket(Socket::Native fd) { return static_cast<SOCKET>(fd); }

std::string last_socket_error() { return os_error_text_with_code(::WSAGetLastError()); }

// Winsock counts in ULONG and int.
ULONG clamp(std::size_t size) { return static_cast<ULONG>(std::min<std::size_t>(size, INT_MAX)); }

}  // namespace

namespace socket_system {

Result<std::size_t> receive(Socket::Native s, char* first, std::size_t first_size, char* second,
                            std::size_t second_size) {
    WSABUF parts[2] = {{clamp(first_size), first}, {clamp(second_size), second}};
    for (;;) {
        DWORD got = 0;
        DWORD flags = 0;
        if (::WSARecv(as_socket(s), parts, 2, &got, &flags, nullptr, nullptr) == 0) return std::size_t{got};
        if (::WSAGetLastError() != WSAEINTR) return fail(last_socket_error());
    }
}

Result<std::size_t> send(Socket::Native s, const char* data, std::size_t size) {
    for (;;) {
        int n = ::send(as_socket(s), data, static_cast<int>(clamp(size)), 0);
        if (n != SOCKET_ERROR) return static_cast<std::size_t>(n);
        if (::WSAGetLastError() != WSAEINTR) return fail(last_socket_error());
    }
}

void close(Socket::Native s) { ::closesocket(as_socket(s)); }

}  // namespace socket_system

// The sync finaliser's second handle: WSADuplicateSocket for this process.
Result<Socket> Socket::duplicate() const {
    WSAPROTOCOL_INFOW info;
    if (::WSADuplicateSocketW(as_socket(fd_), ::GetCurrentProcessId(), &info) != 0) return fail(last_socket_error());
    SOCKET s = ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                            WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return fail(last_socket_error());
    return Socket(static_cast<Native>(s));
}

}  // namespace kxlib::platform
