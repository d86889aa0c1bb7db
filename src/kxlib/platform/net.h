#pragma once
// Name resolution, connecting and listening for blocking TCP sockets.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kxlib/error.h"
#include "kxlib/platform/socket.h"

namespace kxlib::platform {

// An IPv4 address or a bracketed IPv6 address followed by ":port", parsed
// without the resolver; nullopt when the text has another form.
struct SocketAddress {
    int family = 0;            // AF_INET or AF_INET6
    unsigned char addr[16]{};  // network order; the first 4 bytes for IPv4
    std::uint32_t scope_id = 0;
    std::uint16_t port = 0;
};
std::optional<SocketAddress> parse_socket_address(std::string_view text);
// Decimal digits only, with a value up to 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);

// How long one connection attempt may take, and the text it then fails with;
// without one an attempt takes as long as the system's own retries.
struct ConnectLimit {
    std::chrono::milliseconds after{};
    std::string error;
};

// Opens a connection to one literal address.
Result<Socket> connect_address(const SocketAddress& address, const std::optional<ConnectLimit>& limit = std::nullopt);

// Resolves the host (all address families, stream sockets) and tries every
// address in the resolver's order, each within the limit; the last attempt's
// error when none connects, "could not resolve to any addresses" when there
// are none.
Result<Socket> connect_host(const std::string& host, std::uint16_t port,
                            const std::optional<ConnectLimit>& limit = std::nullopt);

// A listening TCP socket on 127.0.0.1 with a port the system picks.
class Listener {
public:
    static Result<Listener> loopback();
    std::uint16_t port() const { return port_; }
    Result<Socket> accept();

private:
    Socket socket_;
    std::uint16_t port_ = 0;
};

// Two connected stream sockets of one local pair.
Result<std::pair<Socket, Socket>> socket_pair();

}  // namespace kxlib::platform
