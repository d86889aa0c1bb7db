#include "kxs/service/event_loop.h"

#include <algorithm>
#include <optional>

#include "kxlib/platform/platform.h"
#include "kxs/request_log.h"
#include "kxs/service/framed_reply.h"

namespace kxs::service {

namespace fs = kxlib::platform;
using Interest = fs::Poller::Interest;

namespace {

constexpr std::uint64_t listener_key = 0;
constexpr std::uint64_t tls_listener_key = 1;
// Memory each request may take before it counts as large: enough for nearly
// every request but the lists of many thousand paths.
constexpr std::size_t small_request = 64 * 1024;
// Bytes read from one connection before the others get their turn.
constexpr std::size_t bytes_per_turn = 256 * 1024;
// Closing: what the peer may still send, and for how long, before the connection is closed anyway.
constexpr std::size_t drain_limit = std::size_t{4} << 20;
constexpr std::chrono::milliseconds longest_close{5000};
constexpr std::chrono::milliseconds close_when_stopping{1000};
// Pauses of the listener when the system cannot take a connection.
constexpr std::chrono::milliseconds first_backoff{100};
constexpr std::chrono::milliseconds longest_backoff{3200};
constexpr std::chrono::seconds log_interval{10};

std::string seconds_text(std::chrono::milliseconds ms) {
    if (ms.count() == 1000) return "1 second";
    if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000) + " seconds";
    return std::to_string(ms.count()) + " ms";
}

}  // namespace

kxlib::Result<std::unique_ptr<EventLoop>> EventLoop::open(const LoopLimits& limits, Listeners listeners,
                                                          WorkerPool& pool) {
    auto poller = KX_TRY(fs::Poller::open());
    return std::unique_ptr<EventLoop>(new EventLoop(limits, std::move(poller), std::move(listeners), pool));
}

EventLoop::EventLoop(const LoopLimits& limits, fs::Poller poller, Listeners listeners, WorkerPool& pool)
    : limits_(limits), poller_(std::move(poller)), listeners_(std::move(listeners)), pool_(pool),
      // A quarter is kept for small requests, but never so much that the
      // largest request accepted could not fit.
      budget_(limits.max_pending, small_request,
              std::min(limits.max_pending / 4, limits.max_pending - std::min(limits.max_pending, limits.max_message))),
      accept_backoff_(first_backoff), accept_log_(log_interval), refused_log_(log_interval),
      refused_address_log_(log_interval), handshake_log_(log_interval) {}

void EventLoop::stop() {
    stop_requested_ = true;
    poller_.wake();
}

void EventLoop::hand_back(Finished finished) {
    {
        std::lock_guard lock(inbox_mutex_);
        inbox_.push_back(std::move(finished));
    }
    poller_.wake();
}

kxlib::Result<bool> EventLoop::run() {
    if (listeners_.plain) KX_CHECK(poller_.watch(listeners_.plain->fd(), listener_key, Interest{.read = true}));
    if (listeners_.tls) KX_CHECK(poller_.watch(listeners_.tls->fd(), tls_listener_key, Interest{.read = true}));
    for (;;) {
        const auto now = Clock::now();
        take_finished();
        expire(now);
        read_buffered();
        if (stop_requested_ && !stopping_) begin_stop();
        if (stopping_) {
            if (!cut_ && now >= grace_end_) cut_in_flight();
            if (peers_.empty()) break;
        }
        if (accept_paused_ && accepting_ && now >= accept_resume_) {
            accept_paused_ = false;
            watch_listeners(true);
        }
        auto events = poller_.wait(next_wait(now));
        if (!events) {
            // The workers must not wait on their clients for the loop that will not close them.
            cut_in_flight();
            return kxlib::fail(events.error());
        }
        for (const auto& event : *events) handle(event);
    }
    return !cut_;
}

std::chrono::milliseconds EventLoop::next_wait(Clock::time_point now) const {
    if (!buffered_.empty()) return std::chrono::milliseconds(0);
    std::optional<Clock::time_point> next;
    auto consider = [&](Clock::time_point t) { next = next ? std::min(*next, t) : t; };
    if (!deadlines_.empty()) consider(deadlines_.begin()->first);
    if (accept_paused_ && accepting_) consider(accept_resume_);
    if (stopping_ && !cut_) consider(grace_end_);
    if (!next) return std::chrono::milliseconds(-1);
    if (*next <= now) return std::chrono::milliseconds(0);
    // Rounded up, so that the wait does not end just short of the deadline.
    return std::chrono::ceil<std::chrono::milliseconds>(*next - now);
}

void EventLoop::handle(const fs::Poller::Event& event) {
    if (event.key == fs::Poller::woken) return;  // the inbox and the stop flag are looked at each turn
    if (event.key == listener_key || event.key == tls_listener_key) {
        accept_waiting(event.key);
        return;
    }
    auto it = peers_.find(event.key);
    if (it == peers_.end()) return;
    Peer& peer = it->second;
    // (A handshake may wait to write; a plain peer is never watched for writing while it is read.)
    if (peer.stage == Stage::Reading && (event.readable || event.writable) && !peer.paused) {
        read_request(event.key, peer);
    } else if (peer.stage == Stage::Closing) {
        if (event.writable && peer.out_sent < peer.out.size()) {
            send_out(event.key, peer);
            it = peers_.find(event.key);
            if (it == peers_.end()) return;
        }
        if (event.readable && !peer.peer_done) drain(event.key, it->second);
    }
}

// ---------------------------------------------------------------- accepting

void EventLoop::watch_listeners(bool on) {
    if (listeners_.plain) (void)poller_.watch(listeners_.plain->fd(), listener_key, Interest{.read = on});
    if (listeners_.tls) (void)poller_.watch(listeners_.tls->fd(), tls_listener_key, Interest{.read = on});
}

void EventLoop::accept_waiting(std::uint64_t key) {
    const bool tls = key == tls_listener_key;
    fs::ServerSocket* listener = tls ? listeners_.tls : listeners_.plain;
    // A burst is taken a part at a time, so that the connections already open get their turn.
    for (int i = 0; i < 64 && accepting_ && !accept_paused_; ++i) {
        auto taken = listener->accept_waiting();
        if (!taken) {
            if (taken.error().kind == kxlib::ErrorKind::ListenerStopped) {
                accepting_ = false;
                return;
            }
            pause_accepting(taken.error());
            return;
        }
        if (!*taken) return;
        accept_backoff_ = first_backoff;
        admit(std::move(**taken), tls);
    }
}

// Out of descriptors (or memory), the connection stays queued and the listener
// stays readable: the listeners are left alone a while, longer each time,
// rather than asked again at once.
void EventLoop::pause_accepting(const std::string& why) {
    watch_listeners(false);
    accept_paused_ = true;
    accept_resume_ = Clock::now() + accept_backoff_;
    accept_log_.note("accepting paused for " + seconds_text(accept_backoff_) + ": " + why);
    accept_backoff_ = std::min(accept_backoff_ * 2, longest_backoff);
}

void EventLoop::admit(fs::ServerSocket::Accepted accepted, bool tls) {
    if (peers_.size() >= limits_.max_connections) {
        refused_log_.note("connection from " + accepted.host + " refused: " + std::to_string(peers_.size()) +
                          " connections are open (--max-connections)");
        return;  // closed on the way out
    }
    auto counted = per_address_.find(accepted.host);
    const std::size_t count = counted == per_address_.end() ? 0 : counted->second;
    if (count >= limits_.max_per_address) {
        refused_address_log_.note("connection from " + accepted.host + " refused: " + std::to_string(count) +
                                  " connections from that address are open (--max-connections-per-address)");
        return;
    }
    const std::uint64_t id = next_id_++;
    Peer peer;
    peer.fd = accepted.socket.fd();
    peer.conn = std::move(accepted.socket);
    peer.host = std::move(accepted.host);
    peer.address = std::move(accepted.address);
    peer.accepted_ms = fs::now_ms();
    peer.request = std::make_unique<RequestAssembly>(limits_.max_message);
    if (tls) {
        if (auto started = fs::tls_start_accept(peer.conn, *listeners_.tls_context); !started) {
            handshake_log_.note("TLS handshake with " + peer.address + " failed: " + started.error());
            return;
        }
        peer.handshaking = true;
    }
    if (!poller_.watch(peer.fd, id, Interest{.read = true})) return;
    ++per_address_[peer.host];
    Peer& placed = peers_.emplace(id, std::move(peer)).first->second;
    set_deadline(id, placed, Clock::now() + limits_.request_timeout);
}

// ---------------------------------------------------------------- reading a request

void EventLoop::read_request(std::uint64_t id, Peer& peer) {
    if (peer.handshaking && !shake_hands(id, peer)) return;
    RequestAssembly& request = *peer.request;
    for (std::size_t taken = 0;;) {
        if (taken >= bytes_per_turn) return note_buffered(id, peer);
        if (std::size_t more = request.growth_needed()) {
            if (!budget_.take(peer.charged, more)) {
                // Waits, unread, until memory comes free (or its time runs out).
                peer.paused = true;
                paused_.push_back(id);
                watch(id, peer, Interest{});
                return;
            }
            peer.charged += more;
            request.grow();
        }
        auto space = request.space();
        auto got = fs::receive_now(peer.conn, space.data(), space.size());
        if (!got) return refuse(id, peer, got.error());
        if (got->would_block) return;
        if (got->bytes == 0) return refuse(id, peer, RequestAssembly::cut_short());
        taken += got->bytes;
        if (auto fault = request.advance(got->bytes); !fault) return refuse(id, peer, fault.error());
        if (request.whole()) return dispatch(id, peer);
    }
}

// The handshake runs as far as the bytes at hand allow; one that fails ends
// the connection without a word (the peer may not speak TLS at all).
bool EventLoop::shake_hands(std::uint64_t id, Peer& peer) {
    auto step = fs::tls_accept_step(peer.conn);
    if (!step) {
        handshake_log_.note("TLS handshake with " + peer.address + " failed: " + step.error());
        close_peer(id);
        return false;
    }
    if (*step == fs::HandshakeStep::Done) {
        peer.handshaking = false;
        watch(id, peer, Interest{.read = true});
        return true;
    }
    watch(id, peer, Interest{.read = *step == fs::HandshakeStep::WantRead,
                             .write = *step == fs::HandshakeStep::WantWrite});
    return false;
}

// A TLS session reads ahead: what it took from the socket is not announced
// again by the poller, so such a peer is read again on the next turn.
void EventLoop::note_buffered(std::uint64_t id, Peer& peer) {
    if (peer.conn.tls() && fs::tls_buffered(*peer.conn.tls())) buffered_.push_back(id);
}

void EventLoop::read_buffered() {
    std::vector<std::uint64_t> ids;
    ids.swap(buffered_);
    for (std::uint64_t id : ids) {
        auto it = peers_.find(id);
        if (it == peers_.end() || it->second.stage != Stage::Reading || it->second.paused) continue;
        read_request(id, it->second);
    }
}

// Answers a request that will not be served with one "Error" and closes the connection.
void EventLoop::refuse(std::uint64_t id, Peer& peer, const std::string& error) {
    log_request(peer.address, "", "", "Error", fs::now_ms() - peer.accepted_ms);
    peer.paused = false;
    peer.request.reset();
    release_memory(peer);
    begin_closing(id, peer, framed_reply(kxproto::MsgKind::Error, error));
}

void EventLoop::dispatch(std::uint64_t id, Peer& peer) {
    watch(id, peer, Interest{});
    clear_deadline(id, peer);
    peer.stage = Stage::Working;
    Job job{id, std::move(peer.conn), peer.request->take(), peer.address, peer.accepted_ms};
    peer.request.reset();
    // The request's memory stays charged until the worker is done with it.
    pool_.submit(std::move(job));
}

void EventLoop::take_finished() {
    std::vector<Finished> finished;
    {
        std::lock_guard lock(inbox_mutex_);
        finished.swap(inbox_);
    }
    for (Finished& f : finished) {
        auto it = peers_.find(f.id);
        if (it == peers_.end()) continue;
        Peer& peer = it->second;
        peer.conn = std::move(f.conn);
        release_memory(peer);
        if (!f.deferred.bytes.empty() && !stopping_) {
            // Answered later by this loop: no worker waits through the delay.
            peer.stage = Stage::Waiting;
            peer.out = std::move(f.deferred.bytes);
            set_deadline(f.id, peer, Clock::now() + f.deferred.delay);
            continue;
        }
        begin_closing(f.id, peer, std::move(f.deferred.bytes));
    }
}

void EventLoop::release_memory(Peer& peer) {
    if (peer.charged == 0) return;
    budget_.give_back(peer.charged);
    peer.charged = 0;
    resume_paused();
}

// Connections waiting for memory get it in the order they asked, as far as it goes.
void EventLoop::resume_paused() {
    for (auto it = paused_.begin(); it != paused_.end();) {
        auto found = peers_.find(*it);
        if (found == peers_.end() || !found->second.paused || !found->second.request) {
            it = paused_.erase(it);
            continue;
        }
        Peer& peer = found->second;
        const std::size_t more = peer.request->growth_needed();
        if (!budget_.take(peer.charged, more)) {
            ++it;
            continue;
        }
        peer.charged += more;
        peer.request->grow();
        peer.paused = false;
        watch(*it, peer, Interest{.read = true});
        note_buffered(*it, peer);
        it = paused_.erase(it);
    }
}

// ---------------------------------------------------------------- closing

// Sends what is left to send, ends the sending side, and reads and drops what
// the peer still sends until it closes too (a bounded time and amount):
// closing with unread input would reset the connection and could destroy the
// reply before the peer read it.
void EventLoop::begin_closing(std::uint64_t id, Peer& peer, std::string bytes) {
    peer.stage = Stage::Closing;
    peer.out = std::move(bytes);
    peer.out_sent = 0;
    peer.drained = 0;
    set_deadline(id, peer, Clock::now() + close_time());
    send_out(id, peer);
}

std::chrono::milliseconds EventLoop::close_time() const {
    return stopping_ ? close_when_stopping : std::min(limits_.request_timeout, longest_close);
}

void EventLoop::send_out(std::uint64_t id, Peer& peer) {
    while (peer.out_sent < peer.out.size()) {
        auto sent = fs::send_now(peer.conn, peer.out.data() + peer.out_sent, peer.out.size() - peer.out_sent);
        if (!sent) return close_peer(id);
        if (sent->would_block) return watch(id, peer, Interest{.read = !peer.peer_done, .write = true});
        peer.out_sent += sent->bytes;
    }
    peer.out = std::string();
    peer.out_sent = 0;
    if (peer.peer_done) return close_peer(id);
    if (peer.conn.tls()) fs::tls_close_notify(*peer.conn.tls());
    fs::shutdown_sending(peer.fd);
    watch(id, peer, Interest{.read = true});
}

void EventLoop::drain(std::uint64_t id, Peer& peer) {
    for (;;) {
        auto got = fs::receive_now(peer.conn, scratch_, sizeof scratch_);
        if (!got) return close_peer(id);
        if (got->would_block) return;
        if (got->bytes == 0) {
            peer.peer_done = true;
            if (peer.out_sent < peer.out.size()) return watch(id, peer, Interest{.write = true});
            return close_peer(id);
        }
        peer.drained += got->bytes;
        if (peer.drained > drain_limit) return close_peer(id);
    }
}

void EventLoop::close_peer(std::uint64_t id) {
    auto it = peers_.find(id);
    if (it == peers_.end()) return;
    Peer& peer = it->second;
    watch(id, peer, Interest{});
    clear_deadline(id, peer);
    release_memory(peer);
    if (auto count = per_address_.find(peer.host); count != per_address_.end() && --count->second == 0)
        per_address_.erase(count);
    peers_.erase(it);  // closes the connection
}

// ---------------------------------------------------------------- time limits

void EventLoop::expire(Clock::time_point now) {
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
        const std::uint64_t id = deadlines_.begin()->second;
        deadlines_.erase(deadlines_.begin());
        auto it = peers_.find(id);
        if (it == peers_.end()) continue;
        Peer& peer = it->second;
        peer.has_deadline = false;
        switch (peer.stage) {
        case Stage::Reading:
            if (peer.handshaking) {
                handshake_log_.note("TLS handshake with " + peer.address + " did not finish within " +
                                    seconds_text(limits_.request_timeout) + " of connecting");
                close_peer(id);
                break;
            }
            refuse(id, peer, "the request did not arrive whole within " + seconds_text(limits_.request_timeout) +
                                 " of connecting.");
            break;
        case Stage::Waiting:
            begin_closing(id, peer, std::move(peer.out));
            break;
        case Stage::Closing:
            close_peer(id);
            break;
        case Stage::Working:
            break;
        }
    }
}

void EventLoop::set_deadline(std::uint64_t id, Peer& peer, Clock::time_point when) {
    clear_deadline(id, peer);
    peer.deadline = when;
    peer.has_deadline = true;
    deadlines_.emplace(when, id);
}

void EventLoop::clear_deadline(std::uint64_t id, Peer& peer) {
    if (!peer.has_deadline) return;
    deadlines_.erase({peer.deadline, id});
    peer.has_deadline = false;
}

void EventLoop::watch(std::uint64_t id, Peer& peer, Interest interest) {
    if (peer.fd >= 0) (void)poller_.watch(peer.fd, id, interest);
}

// ---------------------------------------------------------------- stopping

void EventLoop::begin_stop() {
    stopping_ = true;
    grace_end_ = Clock::now() + limits_.shutdown_grace;
    if (accepting_) {
        watch_listeners(false);
        if (listeners_.plain) listeners_.plain->stop();
        if (listeners_.tls) listeners_.tls->stop();
        accepting_ = false;
    }
    std::vector<std::uint64_t> ids;
    for (const auto& [id, peer] : peers_) ids.push_back(id);
    for (std::uint64_t id : ids) {
        auto it = peers_.find(id);
        if (it == peers_.end()) continue;
        Peer& peer = it->second;
        if (peer.stage == Stage::Reading && peer.handshaking) close_peer(id);
        else if (peer.stage == Stage::Reading) refuse(id, peer, "the server is stopping.");
        else if (peer.stage == Stage::Waiting) begin_closing(id, peer, std::move(peer.out));
        else if (peer.stage == Stage::Closing && peer.deadline > Clock::now() + close_time())
            set_deadline(id, peer, Clock::now() + close_time());
    }
}

// The grace is over: requests no worker has started are dropped, and the
// connections of those still running are shut, so that their handlers fail
// (and roll back) at their next read or write.
void EventLoop::cut_in_flight() {
    cut_ = true;
    for (Job& job : pool_.take_queued()) {
        auto it = peers_.find(job.id);
        if (it == peers_.end()) continue;
        it->second.conn = std::move(job.conn);
        close_peer(job.id);
    }
    std::size_t running = 0;
    for (auto& [id, peer] : peers_) {
        if (peer.stage != Stage::Working) continue;
        fs::shutdown_both(peer.fd);
        ++running;
    }
    if (running > 0)
        log_line(std::to_string(running) + " request(s) still running at the end of the shutdown grace: "
                 "their connections are cut");
}

}  // namespace kxs::service
