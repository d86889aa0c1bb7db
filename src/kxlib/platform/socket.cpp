// Socket's buffering and loops, the same on every system; the system calls
// are in socket_posix.cpp and socket_win32.cpp.
#include "kxlib/platform/socket.h"

#include <algorithm>
#include <cstring>

#include "kxlib/platform/socket_system.h"
#include "kxlib/platform/tls.h"
#include "kxlib/platform/write_loop.h"

namespace kxlib::platform {

namespace {

// Bytes a read may take in beyond what was asked for.
constexpr std::size_t read_ahead = 64 * 1024;
// TLS reads at least this large skip the read-ahead buffer.
constexpr std::size_t tls_direct_read = 8 * 1024;

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        read_buf_ = std::move(other.read_buf_);
        read_pos_ = other.read_pos_;
        read_end_ = other.read_end_;
        stall_ = std::move(other.stall_);
        tls_ = std::move(other.tls_);
        other.fd_ = -1;
        other.read_pos_ = other.read_end_ = 0;
    }
    return *this;
}

void Socket::close() {
    if (fd_ != -1) {
        socket_system::close(fd_);
        fd_ = -1;
    }
    read_pos_ = read_end_ = 0;
    stall_.reset();
    tls_.reset();
}

std::optional<std::chrono::milliseconds> Socket::stall_after() const {
    if (!stall_) return std::nullopt;
    return stall_->after;
}

Status Socket::limit_stalls(StallLimit limit) {
    KX_CHECK(socket_system::set_io_timeout(fd_, limit.after));
    stall_ = std::make_shared<const StallLimit>(std::move(limit));
    return {};
}

Result<Socket> Socket::duplicate() const {
    Socket copy(KX_TRY(socket_system::duplicate(fd_)));
    if (stall_) {
        // Options set on a handle may not reach a duplicate made by another
        // system call (Windows): they are set again on it.
        KX_CHECK(socket_system::set_io_timeout(copy.fd_, stall_->after));
        copy.stall_ = stall_;
    }
    copy.tls_ = tls_;
    return copy;
}

Error Socket::stalled(Error error, bool reading) const {
    if (!stall_ || error.kind != ErrorKind::TimedOut) return error;
    const std::string& text = reading ? stall_->read_error : stall_->write_error;
    // A limit without texts keeps the system's.
    if (text.empty()) return error;
    return Error(text, ErrorKind::TimedOut);
}

Status Socket::read_exact(void* buf, std::size_t size) {
    auto* p = static_cast<char*>(buf);
    std::size_t buffered = std::min(size, read_end_ - read_pos_);
    if (buffered > 0) {
        std::memcpy(p, read_buf_.get() + read_pos_, buffered);
        read_pos_ += buffered;
        p += buffered;
        size -= buffered;
    }
    if (size == 0) return {};
    if (!read_buf_) read_buf_.reset(new char[read_ahead]);
    if (tls_) {
        // A large read goes straight to the caller; a small one (a frame
        // header, a digest) takes in what the session holds, so that a
        // record costs one call into the session rather than one per field.
        while (size > 0) {
            const bool direct = size >= tls_direct_read;
            char* into = direct ? p : read_buf_.get();
            auto received = tls_read(*tls_, into, direct ? size : read_ahead, stall_after());
            if (!received) return fail(stalled(std::move(received.error()), true));
            if (*received == 0) return fail(Error("failed to fill whole buffer", ErrorKind::ClosedConnection));
            std::size_t used = std::min(*received, size);
            if (!direct) {
                std::memcpy(p, read_buf_.get(), used);
                read_pos_ = used;
                read_end_ = *received;
            }
            p += used;
            size -= used;
        }
        return {};
    }
    read_pos_ = read_end_ = 0;
    // One system read fills the request directly and keeps whatever else has
    // arrived; it blocks only until some of the requested bytes are there.
    while (size > 0) {
        auto received = socket_system::receive(fd_, p, size, read_buf_.get(), read_ahead);
        if (!received) return fail(stalled(std::move(received.error()), true));
        std::size_t got = *received;
        if (got == 0) return fail(Error("failed to fill whole buffer", ErrorKind::ClosedConnection));
        if (got < size) {
            p += got;
            size -= got;
        } else {
            read_end_ = got - size;
            size = 0;
        }
    }
    return {};
}

Status Socket::write_all(const void* buf, std::size_t size) {
    if (tls_) {
        auto written = write_every_byte(
            buf, size, [this](const char* p, std::size_t n) { return tls_write(*tls_, p, n, stall_after()); });
        if (!written) return fail(stalled(std::move(written.error()), false));
        return {};
    }
    auto written = write_every_byte(buf, size, [this](const char* p, std::size_t n) { return socket_system::send(fd_, p, n); });
    if (!written) return fail(stalled(std::move(written.error()), false));
    return {};
}

}  // namespace kxlib::platform
