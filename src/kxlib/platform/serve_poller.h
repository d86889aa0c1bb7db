#pragma once
// What the server's event loop needs from the operating system: readiness of
// many sockets at once, a wake-up other threads may ring, and reads and writes
// that never wait. The sockets stay blocking for the threads that later use
// them; only these calls do not wait. On a socket that carries a TLS session
// they read and write through it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kxlib/error.h"
#include "kxlib/platform/socket.h"

namespace kxlib::platform {

class Poller {
public:
    // The key a wake() is reported under.
    static constexpr std::uint64_t woken = ~std::uint64_t{0};

    struct Interest {
        bool read = false;
        bool write = false;
    };
    struct Event {
        std::uint64_t key = 0;
        bool readable = false;  // also set when the peer closed or the socket failed
        bool writable = false;
    };

    static Result<Poller> open();
    Poller(Poller&& other) noexcept;
    Poller& operator=(Poller&&) = delete;
    Poller(const Poller&) = delete;
    ~Poller();

    // Reports the socket's readiness under `key` from now on; an interest in
    // nothing stops watching it.
    Status watch(Socket::Native fd, std::uint64_t key, Interest interest);
    // Waits until something is ready, wake() is called or the timeout passes
    // (a negative timeout waits without limit).
    Result<std::span<const Event>> wait(std::chrono::milliseconds timeout);
    // Makes a wait() in another thread return; safe from any thread.
    void wake();

private:
    Poller(int poll_fd, int wake_fd) : poll_fd_(poll_fd), wake_fd_(wake_fd) {}
    int poll_fd_ = -1;
    int wake_fd_ = -1;
    std::vector<Event> events_;
};

// The outcome of a read or a write that does not wait.
struct IoNow {
    std::size_t bytes = 0;
    bool would_block = false;  // nothing could be done now; a read of 0 bytes otherwise means the end of the stream
};
Result<IoNow> receive_now(Socket& socket, char* buf, std::size_t size);
Result<IoNow> send_now(Socket& socket, const char* data, std::size_t size);
// Ends the sending side: the peer reads the end of the stream after what was sent.
void shutdown_sending(Socket::Native fd);
// Ends both sides: a thread blocked on the socket returns with an error.
void shutdown_both(Socket::Native fd);

}  // namespace kxlib::platform
