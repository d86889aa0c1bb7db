#pragma once
// A blocking TCP socket, closed when dropped.
#include <cstddef>
#include <string>
#include <vector>

#include "kxlib/error.h"

namespace kxlib::platform {

class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { close(); }

    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void close();

    // A second handle on the same connection (dup).
    Result<Socket> duplicate() const;
    // Reads exactly size bytes; "failed to fill whole buffer" when the stream ends first.
    Status read_exact(void* buf, std::size_t size);
    // Writes every byte.
    Status write_all(const void* buf, std::size_t size);

private:
    int fd_ = -1;
};

}  // namespace kxlib::platform
