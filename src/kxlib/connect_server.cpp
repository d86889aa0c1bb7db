// Opening a connection to a server: the address resolved, the limits on
// connecting and on stalls applied, and for ssl: addresses the TLS handshake
// and the check of the server's key against the keys this client trusts.
#include <optional>
#include <string>

#include "kxlib/connection_limits.h"
#include "kxlib/network.h"
#include "kxlib/platform/net.h"
#include "kxlib/platform/tls.h"
#include "kxlib/text.h"
#include "kxlib/trust_store.h"

namespace kxlib {

namespace {

// The host part of "host:port" (an IPv6 literal keeps its brackets).
std::string tls_server_name(std::string_view address) {
    auto colon = address.rfind(':');
    return std::string(colon == std::string_view::npos ? address : address.substr(0, colon));
}

Result<Connection> open_connection(std::string_view address, const std::optional<platform::ConnectLimit>& limit) {
    if (auto literal = platform::parse_socket_address(address)) return platform::connect_address(*literal, limit);
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return fail("invalid socket address");
    auto port = platform::parse_port(address.substr(colon + 1));
    if (!port) return fail("invalid port value");
    return platform::connect_host(std::string(address.substr(0, colon)), *port, limit);
}

}  // namespace

Result<Connection> connect_server(std::string_view address) {
    return connect_server(address, KX_TRY(connection_limits_from_environment()));
}

Result<Connection> connect_server(std::string_view address, const ConnectionLimits& limits) {
    const std::string server(address);
    const bool secure = address.starts_with(tls_prefix);
    if (secure) address.remove_prefix(tls_prefix.size());
    std::optional<platform::ConnectLimit> connect_limit;
    if (limits.connect)
        connect_limit = platform::ConnectLimit{
            *limits.connect, "connection to " + server + " timed out after " + seconds_text(*limits.connect) + " s"};
    Connection conn = KX_TRY(open_connection(address, connect_limit));
    if (limits.stall) {
        std::string after = " for " + seconds_text(*limits.stall) + " s";
        KX_CHECK(conn.limit_stalls(
            {*limits.stall, "server " + server + " sent nothing" + after, "server " + server + " read nothing" + after}));
    }
    if (secure) {
        // The handshake is bounded like a connection attempt when that is limited.
        auto handshake_limit = limits.connect ? limits.connect : limits.stall;
        if (auto shaken = platform::tls_connect(conn, tls_server_name(address), handshake_limit); !shaken) {
            if (shaken.error().kind == ErrorKind::TimedOut)
                return fail(Error("TLS handshake with " + server + " timed out", ErrorKind::TimedOut));
            return fail(Error("TLS handshake with " + server + " failed: " + shaken.error(), shaken.error().kind));
        }
        KX_CHECK(check_server_key(server, KX_TRY(platform::tls_peer_fingerprint(conn))));
    }
    return conn;
}

}  // namespace kxlib
