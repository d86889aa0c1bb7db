#pragma once
// The server's settings; each has a command-line flag of `kxs serve`.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kxs {

struct Settings {
    std::string root;                            // repository root
    std::string db;                              // a PostgreSQL URL for the metadata; empty: the root's own
    std::string listen = "127.0.0.1:7000";
    std::size_t workers = 64;                    // requests served at once
    std::chrono::seconds idle_timeout{300};      // a served connection silent this long is closed
    std::chrono::seconds request_timeout{30};    // a request must arrive whole this soon after the connection
    std::size_t max_connections = 0;             // open at once; 0: derived from the descriptor limit
    std::size_t max_connections_per_address = 64;
    std::size_t max_message = 64u << 20;         // largest message content accepted
    std::size_t max_pending = 256u << 20;        // memory of all requests being read or served
    std::chrono::seconds ticket_ttl{12 * 3600};  // a ticket unused this long expires
    std::int64_t failed_login_limit = 5;         // failed password logins in a row that lock a login
    std::int64_t failed_login_sleep = 1;         // wait before answering a first failed login, in seconds
    std::chrono::milliseconds lockout{15 * 60'000};  // a locked login opens again after this long
    std::int64_t password_min_length = 6;
    std::chrono::seconds shutdown_grace{30};     // how long a stop waits for requests in flight
    std::chrono::seconds lease_wait{120};        // how long a request waits for a lease another holds
};

}  // namespace kxs
