// Address parsing, connecting to a literal address and the loopback listener,
// the same on every system; the system calls are in net_posix.cpp and
// net_win32.cpp.
#include "kxlib/platform/net.h"

#include <charconv>
#include <cstring>

#include "kxlib/platform/net_system.h"

namespace kxlib::platform {

namespace {

// Reads the zone after '%' as a decimal interface index: "2" gives 2, while empty text, a sign,
// letters or a value above 4294967295 give nullopt.
std::optional<std::uint32_t> parse_scope(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check refuses trailing text such as "3x", where from_chars would stop after the 3.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

namespace net_system {

Result<Socket> connect_sockaddr(int family, int protocol, const sockaddr* addr, socklen_t len,
                                const std::optional<ConnectLimit>& limit) {
    Socket socket = KX_TRY(stream_socket(family, protocol));
    send_without_delay(socket);
    if (limit) KX_CHECK(connect_within(socket, addr, len, *limit));
    else KX_CHECK(connect(socket, addr, len));
    return socket;
}

}  // namespace net_system

std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // Only ASCII digits pass, so "+80", " 80" and "8a" fail, while "0080" gives 80.
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A value that fits unsigned but is above 65535, such as 65536, is refused here.
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
    // A NUL would cut the host short once it is handed to the address parser as a C string, so
    // such text is refused.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    SocketAddress result;
    std::string host;
    std::string_view port_text;
    if (!text.empty() && text.front() == '[') {
        // The port follows the first "]:": "[::1]:8080" gives inner "::1" and port "8080".
        auto close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        std::string_view inner = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
        // The zone is split off before the address is parsed: "fe80::1%2" keeps "fe80::1" with
        // scope 2.
        auto percent = inner.find('%');
        if (percent != std::string_view::npos) {
            auto scope = parse_scope(inner.substr(percent + 1));
            if (!scope) return std::nullopt;
            result.scope_id = *scope;
            inner = inner.substr(0, percent);
        }
        host = std::string(inner);
        if (!net_system::parse_address(AF_INET6, host, result.addr)) return std::nullopt;
        result.family = AF_INET6;
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = std::string(text.substr(0, colon));
        port_text = text.substr(colon + 1);
        if (!net_system::parse_address(AF_INET, host, result.addr)) return std::nullopt;
        result.family = AF_INET;
    }
    auto port = parse_port(port_text);
    if (!port) return std::nullopt;
    result.port = *port;
    return result;
}

Result<Socket> connect_address(const SocketAddress& address, const std::optional<ConnectLimit>& limit) {
    // Any family other than AF_INET6 is sent as IPv4, built from the first 4 bytes of addr.
    if (address.family == AF_INET6) {
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        // htons puts the port in network order; addr is already in network order.
        sa.sin6_port = htons(address.port);
        std::memcpy(&sa.sin6_addr, address.addr, 16);
        sa.sin6_scope_id = address.scope_id;
        return net_system::connect_sockaddr(AF_INET6, 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa, limit);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(address.port);
    std::memcpy(&sa.sin_addr, address.addr, 4);
    return net_system::connect_sockaddr(AF_INET, 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa, limit);
}

Result<Listener> Listener::loopback() {
    Listener listener;
    listener.socket_ = KX_TRY(net_system::stream_socket(AF_INET, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Leaving the port at 0 lets the system pick a free one at bind, and local_port then reads
    // back which port it chose.
    KX_CHECK(net_system::bind_and_listen(listener.socket_, sa));
    listener.port_ = KX_TRY(net_system::local_port(listener.socket_));
    return listener;
}

}  // namespace kxlib::platform
