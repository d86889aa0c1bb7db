#pragma once
// A blocking TCP socket, closed when dropped.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kxlib/error.h"

namespace kxlib::platform {

class TlsSession;

// How long one read or one write may wait with no byte moving, and the texts
// it then fails with.
struct StallLimit {
    std::chrono::milliseconds after{};
    std::string read_error;   // nothing arrived for that long
    std::string write_error;  // nothing could leave for that long
};

class Socket {
public:
    // A socket descriptor on POSIX, a Winsock SOCKET on Windows; -1 when closed.
    using Native = std::intptr_t;

    Socket() = default;
    explicit Socket(Native fd) : fd_(fd) {}
    Socket(Socket&& other) noexcept
        : fd_(other.fd_), read_buf_(std::move(other.read_buf_)), read_pos_(other.read_pos_), read_end_(other.read_end_),
          stall_(std::move(other.stall_)), tls_(std::move(other.tls_)) {
        other.fd_ = -1;
        other.read_pos_ = other.read_end_ = 0;
    }
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { close(); }

    bool is_open() const { return fd_ != -1; }
    Native fd() const { return fd_; }
    void close();

    // Bounds every later read and write of this handle and of its duplicates
    // (without it they wait as long as the peer takes).
    Status limit_stalls(StallLimit limit);
    // A second handle on the same connection (dup, WSADuplicateSocket), with
    // the same stall limit.
    Result<Socket> duplicate() const;
    // The TLS session every read and write goes through once a handshake put
    // one on the socket (tls.h); duplicates share it.
    void attach_tls(std::shared_ptr<TlsSession> session) { tls_ = std::move(session); }
    TlsSession* tls() const { return tls_.get(); }
    // The wait limit of reads and writes, if one was set.
    std::optional<std::chrono::milliseconds> stall_after() const;

    // Reads exactly size bytes; "failed to fill whole buffer" when the stream ends first.
    // Each system read also takes in what has already arrived beyond them (never
    // waiting for it), and later reads are served from that first.
    Status read_exact(void* buf, std::size_t size);
    // Writes every byte.
    Status write_all(const void* buf, std::size_t size);

private:
    // The stall limit's text for a read or write that ran out of time.
    Error stalled(Error error, bool reading) const;

    Native fd_ = -1;
    std::unique_ptr<char[]> read_buf_;
    std::size_t read_pos_ = 0;
    std::size_t read_end_ = 0;
    std::shared_ptr<const StallLimit> stall_;
    std::shared_ptr<TlsSession> tls_;
};

}  // namespace kxlib::platform
