#pragma once
// The system side of net.cpp: the socket headers, and the calls that differ
// per system (net_posix.cpp, net_win32.cpp).
#ifdef _WIN32
#include "kxlib/platform/win32.h"
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <optional>
#include <string>

#include "kxlib/error.h"
#include "kxlib/platform/net.h"
#include "kxlib/platform/socket.h"

namespace kxlib::platform::net_system {

// inet_pton() for the literal forms both systems take; false for any other text.
bool parse_address(int family, const std::string& text, void* out);
// A new TCP socket that child processes do not inherit.
Result<Socket> stream_socket(int family, int protocol);
// Each write goes out at once: a request or reply written in pieces would
// otherwise wait for the peer's delayed acknowledgement (tens of milliseconds)
// before its last piece leaves. Best effort: a socket that refuses keeps working.
void send_without_delay(const Socket& socket);
// Connects the socket, waiting for the outcome.
Status connect(const Socket& socket, const sockaddr* addr, socklen_t len);
// The same, waiting no longer than the limit; the socket blocks again afterwards.
Status connect_within(const Socket& socket, const sockaddr* addr, socklen_t len, const ConnectLimit& limit);
// Binds a listening socket to the address and listens, keeping other
// programs off its port.
Status bind_and_listen(const Socket& socket, const sockaddr_in& address);
// The port the system gave the bound socket, in host order.
Result<std::uint16_t> local_port(const Socket& socket);

// A new socket connected to the address (net.cpp), within the limit when there is one.
Result<Socket> connect_sockaddr(int family, int protocol, const sockaddr* addr, socklen_t len,
                                const std::optional<ConnectLimit>& limit = std::nullopt);

// Tries every address of a resolver's list in its order; the last attempt's
// error when none connects.
template <class AddressInfo>
Result<Socket> connect_first(const AddressInfo* list, const std::optional<ConnectLimit>& limit) {
    std::optional<Error> last_error;
    for (const AddressInfo* ai = list; ai; ai = ai->ai_next) {
        auto socket = connect_sockaddr(ai->ai_family, ai->ai_protocol, ai->ai_addr, static_cast<socklen_t>(ai->ai_addrlen),
                                       limit);
        if (socket) return socket;
        last_error = std::move(socket.error());
    }
    if (last_error) return fail(std::move(*last_error));
    return fail("could not resolve to any addresses");
}

}  // namespace kxlib::platform::net_system
