#pragma once
// What a server needs from the operating system: a listening socket on a
// chosen address, per-connection time limits, the peer's address, its
// descriptor limit, and a way to learn that the process was asked to stop
// (SIGINT/SIGTERM).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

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
    Socket::Native fd() const { return socket_.fd(); }
    // Waits for a connection; fails with "listener stopped" (ErrorKind::ListenerStopped)
    // once stop() was called.
    Result<Socket> accept();

    // A connection taken without waiting, with the peer's address.
    struct Accepted {
        Socket socket;        // blocking, like those accept() returns
        std::string host;     // the peer's IP address
        std::string address;  // host:port ("[host]:port" for IPv6)
    };
    // Takes a connection that is waiting, if any. Fails when the system cannot
    // take it now (out of descriptors or memory: the connection stays queued)
    // or the listener was stopped (ErrorKind::ListenerStopped).
    Result<std::optional<Accepted>> accept_waiting();
    // Wakes a thread blocked in accept() and makes every later accept() fail.
    void stop();

private:
    Socket socket_;
    std::string address_;
    std::uint16_t port_ = 0;
};

// Every later read or write on the socket fails once it has waited this long.
Status set_io_timeout(Socket& socket, std::chrono::seconds timeout);
// The peer's address as host:port, or "?" when unknown.
std::string peer_address(const Socket& socket);

// Raises the process's limit of open descriptors to the most it may have;
// returns the limit now in force.
std::uint64_t raise_descriptor_limit();
// Succeeds when this process may create and change files in the folder and
// write the file; the failure says which and why.
Status check_writable(const std::string& folder, const std::string& file);

// Blocks SIGINT and SIGTERM in the calling thread and every thread started after
// it; call before starting any thread.
Status block_stop_signals();
// Waits for SIGINT or SIGTERM (blocked with block_stop_signals) and returns its name.
std::string wait_for_stop_signal();
// Sends SIGTERM to this process, waking wait_for_stop_signal.
void raise_stop_signal();

}  // namespace kxlib::platform
