/*
 * Drives TLS server handshakes on one thread. add() queues accepted connections under the mutex
 * and writes a byte to a socket pair to wake run(). run() moves them into its own working list
 * through take_added(), steps each handshake, and hands finished ones to the ready callback while
 * dropping failed or late ones. Between rounds it waits on the wake socket and on each pending
 * socket, for reading or writing as the last step asked, until the nearest deadline. stop() sets
 * stopping_ and wakes the loop, which returns at the top of its next round.
 */
#include "kxs/tls_handshakes.h"

#include <algorithm>

#include "kxlib/platform/net.h"
#include "kxlib/platform/serve.h"
#include "kxs/request_log.h"

namespace kxs {

namespace fs = kxlib::platform;
using Clock = std::chrono::steady_clock;

kxlib::Result<std::unique_ptr<TlsHandshakes>> TlsHandshakes::create(std::shared_ptr<fs::TlsServerContext> context,
                                                                    std::chrono::milliseconds limit, Ready ready) {
    // The constructor is private, so make_unique cannot reach it; hence the plain new.
    std::unique_ptr<TlsHandshakes> loop(new TlsHandshakes());
    auto [read_end, write_end] = KX_TRY(fs::socket_pair());
    loop->context_ = std::move(context);
    loop->limit_ = limit;
    loop->ready_ = std::move(ready);
    loop->wake_read_ = std::move(read_end);
    loop->wake_write_ = std::move(write_end);
    return loop;
}

void TlsHandshakes::wake() {
    const char byte = 1;
    (void)wake_write_.write_all(&byte, 1);
}

void TlsHandshakes::add(kxlib::Connection conn) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;  // closed as it goes
        added_.push_back(std::move(conn));
    }
    wake();
}

void TlsHandshakes::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake();
}

void TlsHandshakes::take_added(std::vector<Pending>& working) {
    std::vector<kxlib::Connection> added;
    {
        std::lock_guard lock(mutex_);
        // The swap empties added_ while holding the lock only briefly, so handshakes start outside
        // the lock and add() on other threads is never held up by them.
        added.swap(added_);
    }
    for (auto& conn : added) {
        if (auto started = fs::tls_start_accept(conn, *context_); !started) {
            log_line("TLS handshake with " + fs::peer_address(conn) + " failed: " + started.error());
            continue;
        }
        // The deadline counts from when the loop takes the connection, not from when it was
        // accepted.
        working.push_back({std::move(conn), Clock::now() + limit_, false});
    }
}

void TlsHandshakes::run() {
    std::vector<Pending> working;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            // Returning destroys the local working list, which closes every handshake still in
            // progress.
            if (stopping_) return;
        }
        take_added(working);
        // Step every handshake: new ones, and those whose socket became ready.
        auto now = Clock::now();
        std::vector<Pending> still;
        for (auto& p : working) {
            auto step = fs::tls_accept_step(p.conn);
            if (!step) {
                log_line("TLS handshake with " + fs::peer_address(p.conn) + " failed: " + step.error());
                continue;
            }
            if (*step == fs::HandshakeStep::Done) {
                ready_(std::move(p.conn));
                continue;
            }
            // The deadline is checked only after a step, so a handshake that completes on a late
            // step still goes to ready_.
            if (now >= p.deadline) {
                log_line("TLS handshake with " + fs::peer_address(p.conn) + " timed out");
                continue;
            }
            p.want_write = *step == fs::HandshakeStep::WantWrite;
            still.push_back(std::move(p));
        }
        // The failed and timed-out ones are closed here, not after the next wait.
        working = std::move(still);

        std::vector<fs::Readiness> sockets{{wake_read_.fd(), false}};
        // With nothing pending, the wait is capped at 60 s; a wake byte ends it sooner.
        auto next_deadline = now + std::chrono::seconds(60);
        for (const auto& p : working) {
            sockets.push_back({p.conn.fd(), p.want_write});
            next_deadline = std::min(next_deadline, p.deadline);
        }
        // Rounding up keeps the wait from ending just short of a deadline. A deadline already
        // passed gives a negative wait, which the 1 ms floor turns into a short poll instead of a
        // negative timeout.
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_deadline - Clock::now());
        auto ready = fs::wait_ready(sockets, std::max(wait, std::chrono::milliseconds(1)));
        // Index 0 is the wake socket, because the list was built with it first.
        if (ready && (*ready)[0]) {
            // One wake-up byte; any others only bring another round of steps.
            char byte;
            (void)wake_read_.read_exact(&byte, 1);
        }
    }
}

}  // namespace kxs
