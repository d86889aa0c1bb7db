#include <algorithm>
#include <climits>
#include <cstring>

#include "kxlib/platform/platform.h"
#include "kxlib/platform/socket.h"
#include "kxlib/platform/win32.h"

namespace kxlib::platform {

namespace {

// Bytes a read may take in beyond what was asked for.
constexpr std::size_t read_ahead = 64 * 1024;

SOCKET as_socket(Socket::Native fd) { return static_cast<SOCKET>(fd); }

std::string last_socket_error() { return os_error_text_with_code(::WSAGetLastError()); }

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        read_buf_ = std::move(other.read_buf_);
        read_pos_ = other.read_pos_;
        read_end_ = other.read_end_;
        other.fd_ = -1;
        other.read_pos_ = other.read_end_ = 0;
    }
    return *this;
}

void Socket::close() {
    if (fd_ != -1) {
        ::closesocket(as_socket(fd_));
        fd_ = -1;
    }
    read_pos_ = read_end_ = 0;
}

Result<Socket> Socket::duplicate() const {
    WSAPROTOCOL_INFOW info;
    if (::WSADuplicateSocketW(as_socket(fd_), ::GetCurrentProcessId(), &info) != 0) return fail(last_socket_error());
    SOCKET s = ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                            WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return fail(last_socket_error());
    return Socket(static_cast<Native>(s));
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
    read_pos_ = read_end_ = 0;
    // One receive fills the request directly and keeps whatever else has
    // arrived; it blocks only until some of the requested bytes are there.
    while (size > 0) {
        WSABUF parts[2] = {{static_cast<ULONG>(std::min<std::size_t>(size, INT_MAX)), p},
                           {static_cast<ULONG>(read_ahead), read_buf_.get()}};
        DWORD got = 0;
        DWORD flags = 0;
        if (::WSARecv(as_socket(fd_), parts, 2, &got, &flags, nullptr, nullptr) != 0) {
            if (::WSAGetLastError() == WSAEINTR) continue;
            return fail(last_socket_error());
        }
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
    const auto* p = static_cast<const char*>(buf);
    while (size > 0) {
        int n = ::send(as_socket(fd_), p, static_cast<int>(std::min<std::size_t>(size, INT_MAX)), 0);
        if (n == SOCKET_ERROR) {
            if (::WSAGetLastError() == WSAEINTR) continue;
            return fail(last_socket_error());
        }
        if (n == 0) return fail("failed to write whole buffer");
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace kxlib::platform
