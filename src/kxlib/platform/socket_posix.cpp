/*
 * Supplies the POSIX calls of socket_system that Socket builds its buffering and stall limits on.
 * Each call retries when a signal interrupts it. Failures become Errors whose kind is TimedOut
 * when a receive or send time limit ran out, so that Socket can swap in its own stall texts.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "kxlib/platform/platform.h"
#include "kxlib/platform/socket_system.h"

namespace kxlib::platform {

namespace {

// A blocking socket reports a time limit that ran out as EAGAIN.
Error socket_error(int code) {
    // The text keeps the system's code; only EAGAIN and EWOULDBLOCK are classed as timeouts.
    return Error(os_error_text_with_code(code),
                 code == EAGAIN || code == EWOULDBLOCK ? ErrorKind::TimedOut : ErrorKind::Other);
}

}  // namespace

namespace socket_system {

Result<std::size_t> receive(Socket::Native s, char* first, std::size_t first_size, char* second,
                            std::size_t second_size) {
    // readv fills first completely before anything goes to second: with first_size 10 and 25 bytes
    // arrived it returns 25, ten in first and fifteen in second.
    iovec parts[2] = {{first, first_size}, {second, second_size}};
    for (;;) {
        ssize_t n = ::readv(static_cast<int>(s), parts, 2);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail(socket_error(errno));
    }
}

Result<std::size_t> send(Socket::Native s, const char* data, std::size_t size) {
    for (;;) {
        // MSG_NOSIGNAL: a peer that went away is an error value, not SIGPIPE.
        ssize_t n = ::send(static_cast<int>(s), data, size, MSG_NOSIGNAL);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail(socket_error(errno));
    }
}

Status set_io_timeout(Socket::Native s, std::chrono::milliseconds after) {
    // A zero timeval would mean no limit.
    long long ms = std::max<long long>(after.count(), 1);
    timeval limit{};
    // The limit is split into seconds and microseconds: 2500 ms gives 2 s and 500000 µs.
    limit.tv_sec = static_cast<time_t>(ms / 1000);
    limit.tv_usec = static_cast<suseconds_t>(ms % 1000 * 1000);
    // The same limit bounds receives (SO_RCVTIMEO) and sends (SO_SNDTIMEO).
    for (int option : {SO_RCVTIMEO, SO_SNDTIMEO})
        if (::setsockopt(static_cast<int>(s), SOL_SOCKET, option, &limit, sizeof limit) != 0)
            return fail(last_os_error_with_code());
    return {};
}

Result<Socket::Native> duplicate(Socket::Native s) {
    // The copy is the lowest free descriptor, marked close-on-exec, and refers to the same open
    // connection.
    int fd = ::fcntl(static_cast<int>(s), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return fail(last_os_error_with_code());
    return fd;
}

void close(Socket::Native s) { ::close(static_cast<int>(s)); }

}  // namespace socket_system

}  // namespace kxlib::platform
