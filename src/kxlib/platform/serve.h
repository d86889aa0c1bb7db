#pragma once
// What a server needs from the operating system: a listening socket on a
// chosen address, per-connection time limits, the peer's address, and a way
// to learn that the process was asked to stop (SIGINT/SIGTERM).
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "kxlib/error.h"
#include "kxlib/platform/net.h"
#include "kxlib/platform/socket.h"

namespace kxlib::platform {

class ServerSocket {
public:
    // Binds and listens on a literal address ("127.0.0.1:7000", "[::1]:0", "0.0.0.0:7000").
    static Result<ServerSocket> listen(const SocketAddress& address, int backlog = 128);
    // The bound address, written as host:port ("[host]:port" for IPv6).
    const std::string& address() const { return address_; }
    std::uint16_t port() const { return port_; }
    // Waits for a connection; fails with "listener stopped" (ErrorKind::ListenerStopped)
    // once stop() was called.
    Result<Socket> accept();
    // Wakes a thread blocked in accept() and makes every later accept() fail.
    void stop();

private:
    Socket socket_;
    std::string address_;
    std::uint16_t port_ = 0;
};

// Every later read or write on the socket fails once it has waited this long.
Status set_io_timeout(Socket& socket, std::chrono::seconds timeout);
// Ends a served connection without losing the last reply: shuts the writing
// side, reads and drops what the peer still sends (a little while, a bounded
// amount), then closes. Closing with unread input would reset the connection
// and could destroy the reply before the peer read it.
void close_after_reply(Socket& socket);
// The peer's address as host:port, or "?" when unknown.
std::string peer_address(const Socket& socket);

// Waits until one of the sockets can read (or write, where asked) or the
// time runs out; which of them are ready, in order.
struct Readiness {
    Socket::Native fd = -1;
    bool write = false;
};
Result<std::vector<bool>> wait_ready(const std::vector<Readiness>& sockets, std::chrono::milliseconds timeout);

// Blocks SIGINT and SIGTERM in the calling thread and every thread started after
// it; call before starting any thread.
Status block_stop_signals();
// Waits for SIGINT or SIGTERM (blocked with block_stop_signals) and returns its name.
std::string wait_for_stop_signal();
// Sends SIGTERM to this process, waking wait_for_stop_signal.
void raise_stop_signal();

}  // namespace kxlib::platform
