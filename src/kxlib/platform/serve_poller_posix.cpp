/*
 * Implements the poller on Linux with epoll plus an eventfd for wake-ups, and the reads and writes
 * that do not wait. open() creates both descriptors and registers the eventfd under the key woken.
 * watch() then adds, changes or removes sockets, and wait() copies each ready entry into the
 * reusable events_ array, which the next wait() overwrites. wake() bumps the eventfd counter from
 * any thread, and wait() drains it whenever it reports that key. receive_now and send_now go
 * through the socket's TLS session when one is attached, else through recv/send with MSG_DONTWAIT
 * so the descriptor itself stays blocking.
 */
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "kxlib/platform/platform.h"
#include "kxlib/platform/serve_poller.h"
#include "kxlib/platform/tls.h"

namespace kxlib::platform {
namespace {

// Upper bound on the events one wait() reports; further ready sockets stay ready and show up in a
// later wait().
constexpr std::size_t max_events = 256;

std::uint32_t epoll_mask(Poller::Interest interest) {
    std::uint32_t mask = 0;
    // EPOLLRDHUP makes a peer's half-close wake a reader, so wait() can report it as readable.
    if (interest.read) mask |= EPOLLIN | EPOLLRDHUP;
    if (interest.write) mask |= EPOLLOUT;
    return mask;
}

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

Result<Poller> Poller::open() {
    int poll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (poll_fd < 0) return fail("epoll_create1: " + last_os_error_with_code());
    // Non-blocking so that the drain in wait() can never block on an eventfd whose counter is
    // already zero.
    int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) {
        std::string error = last_os_error_with_code();
        ::close(poll_fd);
        return fail("eventfd: " + error);
    }
    // From here the poller owns both descriptors, so the early return below closes them through
    // its destructor.
    Poller poller(poll_fd, wake_fd);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = woken;
    // The eventfd is watched only for reading; its counter turning nonzero is what wait() reports
    // under the key woken.
    if (::epoll_ctl(poll_fd, EPOLL_CTL_ADD, wake_fd, &ev) != 0) return fail("epoll_ctl: " + last_os_error_with_code());
    // Sized once to the most epoll_wait may return, so wait() fills it in place without
    // allocating.
    poller.events_.resize(max_events);
    return poller;
}

Poller::Poller(Poller&& other) noexcept
    : poll_fd_(std::exchange(other.poll_fd_, -1)), wake_fd_(std::exchange(other.wake_fd_, -1)),
      events_(std::move(other.events_)) {}

Poller::~Poller() {
    if (poll_fd_ >= 0) ::close(poll_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

Status Poller::watch(Socket::Native fd, std::uint64_t key, Interest interest) {
    const int sock = static_cast<int>(fd);
    // Removing a socket that was never added fails with ENOENT, which is taken as already not
    // watched.
    if (!interest.read && !interest.write) {
        // A socket watched for nothing would still report a hang-up, again and again.
        if (::epoll_ctl(poll_fd_, EPOLL_CTL_DEL, sock, nullptr) != 0 && errno != ENOENT)
            return fail("epoll_ctl: " + last_os_error_with_code());
        return {};
    }
    epoll_event ev{};
    ev.events = epoll_mask(interest);
    ev.data.u64 = key;
    // Modify first for a socket already registered; ENOENT means it is new, and it is added
    // instead with the same mask and key.
    if (::epoll_ctl(poll_fd_, EPOLL_CTL_MOD, sock, &ev) == 0) return {};
    if (errno == ENOENT && ::epoll_ctl(poll_fd_, EPOLL_CTL_ADD, sock, &ev) == 0) return {};
    return fail("epoll_ctl: " + last_os_error_with_code());
}

Result<std::span<const Poller::Event>> Poller::wait(std::chrono::milliseconds timeout) {
    epoll_event raw[max_events];
    // A negative timeout becomes -1 (no limit); longer ones are capped at 2^30 ms so the cast to
    // int cannot overflow.
    const int ms = timeout.count() < 0 ? -1 : static_cast<int>(std::min<std::int64_t>(timeout.count(), 1 << 30));
    int n = ::epoll_wait(poll_fd_, raw, static_cast<int>(max_events), ms);
    if (n < 0) {
        // A signal interrupting the wait gives an empty batch rather than an error; the caller
        // simply waits again.
        if (errno == EINTR) return std::span<const Event>();
        return fail("epoll_wait: " + last_os_error_with_code());
    }
    for (int i = 0; i < n; ++i) {
        Event& e = events_[static_cast<std::size_t>(i)];
        e.key = raw[i].data.u64;
        // Hang-up and error set both flags, so whichever side the owner waits on is woken and
        // meets the failure in its next read or write.
        e.readable = (raw[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
        e.writable = (raw[i].events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0;
        if (e.key == woken) {
            std::uint64_t count = 0;
            // Reading resets the eventfd counter to zero, so several wake() calls since the last
            // wait give one woken event and the next wait() can block again.
            while (::read(wake_fd_, &count, sizeof count) < 0 && errno == EINTR) {
            }
        }
    }
    return std::span<const Event>(events_.data(), static_cast<std::size_t>(n));
}

void Poller::wake() {
    std::uint64_t one = 1;
    // Adds one to the eventfd counter, retrying only when a signal interrupts the write.
    while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

Result<IoNow> receive_now(Socket& socket, char* buf, std::size_t size) {
    if (TlsSession* tls = socket.tls()) {
        auto got = KX_TRY(tls_read_ready(*tls, buf, size));
        // An empty result from the session is reported as would_block, never as the end of the
        // stream.
        return got ? IoNow{*got, false} : IoNow{0, true};
    }
    for (;;) {
        // MSG_DONTWAIT makes only this call non-blocking; the descriptor keeps its blocking mode
        // for threads that later read or write it.
        ssize_t n = ::recv(static_cast<int>(socket.fd()), buf, size, MSG_DONTWAIT);
        if (n >= 0) return IoNow{static_cast<std::size_t>(n), false};
        if (would_block(errno)) return IoNow{0, true};
        if (errno != EINTR) return fail(last_os_error_with_code());
    }
}

Result<IoNow> send_now(Socket& socket, const char* data, std::size_t size) {
    if (TlsSession* tls = socket.tls()) {
        auto sent = KX_TRY(tls_write_ready(*tls, data, size));
        return sent ? IoNow{*sent, false} : IoNow{0, true};
    }
    for (;;) {
        // MSG_NOSIGNAL turns a send to a peer that went away into an EPIPE error instead of a
        // SIGPIPE.
        ssize_t n = ::send(static_cast<int>(socket.fd()), data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return IoNow{static_cast<std::size_t>(n), false};
        if (would_block(errno)) return IoNow{0, true};
        if (errno != EINTR) return fail(last_os_error_with_code());
    }
}

void shutdown_sending(Socket::Native fd) { ::shutdown(static_cast<int>(fd), SHUT_WR); }

void shutdown_both(Socket::Native fd) { ::shutdown(static_cast<int>(fd), SHUT_RDWR); }

}  // namespace kxlib::platform
