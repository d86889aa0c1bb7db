/*
 * Winsock versions of the socket_system calls. A receive fills two buffers in order with one
 * scatter WSARecv, and a send is a single send() whose short count the caller must loop on. Both
 * retry WSAEINTR and turn any other code into an Error, with WSAETIMEDOUT marked TimedOut. The
 * time limit sets both SO_RCVTIMEO and SO_SNDTIMEO, and duplicate makes a non-inheritable second
 * SOCKET for this same process.
 */
#include <algorithm>
#include <climits>

#include "kxlib/platform/platform.h"
#include "kxlib/platform/socket_system.h"
#include "kxlib/platform/win32.h"

namespace kxlib::platform {

namespace {

// Socket::Native holds the SOCKET value; this only converts the type.
SOCKET as_socket(Socket::Native fd) { return static_cast<SOCKET>(fd); }

std::string last_socket_error() { return os_error_text_with_code(::WSAGetLastError()); }

// A blocking call that outlasted SO_RCVTIMEO or SO_SNDTIMEO fails with WSAETIMEDOUT.
Error socket_error(int code) {
    return Error(os_error_text_with_code(code), code == WSAETIMEDOUT ? ErrorKind::TimedOut : ErrorKind::Other);
}

// Winsock counts in ULONG and int.
ULONG clamp(std::size_t size) { return static_cast<ULONG>(std::min<std::size_t>(size, INT_MAX)); }

}  // namespace

namespace socket_system {

Result<std::size_t> receive(Socket::Native s, char* first, std::size_t first_size, char* second,
                            std::size_t second_size) {
    // Each size is cut to INT_MAX, so a larger buffer is only partly offered. WSARecv fills
    // `first` before `second`, and `got` is the total across both.
    WSABUF parts[2] = {{clamp(first_size), first}, {clamp(second_size), second}};
    for (;;) {
        DWORD got = 0;
        DWORD flags = 0;
        // Success with got == 0 is the end of the stream.
        if (::WSARecv(as_socket(s), parts, 2, &got, &flags, nullptr, nullptr) == 0) return std::size_t{got};
        int code = ::WSAGetLastError();
        if (code != WSAEINTR) return fail(socket_error(code));
    }
}

Result<std::size_t> send(Socket::Native s, const char* data, std::size_t size) {
    for (;;) {
        // A size over INT_MAX sends at most INT_MAX bytes, and the count returned tells the caller
        // how much left.
        int n = ::send(as_socket(s), data, static_cast<int>(clamp(size)), 0);
        if (n != SOCKET_ERROR) return static_cast<std::size_t>(n);
        int code = ::WSAGetLastError();
        if (code != WSAEINTR) return fail(socket_error(code));
    }
}

// The limit is clamped to 1..MAXDWORD ms. So 0 or a negative value becomes 1 ms, never "no limit",
// and 2500 ms stays 2500.
Status set_io_timeout(Socket::Native s, std::chrono::milliseconds after) {
    // Milliseconds in a DWORD; 0 would mean no limit.
    DWORD limit = static_cast<DWORD>(std::clamp<long long>(after.count(), 1, MAXDWORD));
    // The receive option is set first; if the send option then fails, the receive limit stays in
    // place.
    for (int option : {SO_RCVTIMEO, SO_SNDTIMEO})
        if (::setsockopt(as_socket(s), SOL_SOCKET, option, reinterpret_cast<const char*>(&limit), sizeof limit) != 0)
            return fail(last_socket_error());
    return {};
}

// The sync finaliser's second handle: WSADuplicateSocket for this process.
Result<Socket::Native> duplicate(Socket::Native s) {
    WSAPROTOCOL_INFOW info;
    // The target process is this one, so the protocol info describes a handle usable here.
    if (::WSADuplicateSocketW(as_socket(s), ::GetCurrentProcessId(), &info) != 0) return fail(last_socket_error());
    // FROM_PROTOCOL_INFO takes the family, type and protocol from `info`.
    SOCKET copy = ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                               WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (copy == INVALID_SOCKET) return fail(last_socket_error());
    return static_cast<Socket::Native>(copy);
}

// The result of closesocket is ignored.
void close(Socket::Native s) { ::closesocket(as_socket(s)); }

}  // namespace socket_system

}  // namespace kxlib::platform
