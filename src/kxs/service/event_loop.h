#pragma once
// The one thread that accepts connections and reads their requests without
// waiting on any of them. A connection costs a worker only once its request
// has arrived whole; the worker hands it back when the request is served, and
// this loop closes it (after a delayed error, if the worker left one). Limits
// hold for the whole server: connections in all and per client address,
// memory of requests being read or served, time for a request to arrive.
// Connections of the TLS listener are the same peers, counted and timed with
// the others; their handshake is one more step of reading the request.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "kxlib/error.h"
#include "kxlib/platform/serve.h"
#include "kxlib/platform/serve_poller.h"
#include "kxlib/platform/tls.h"
#include "kxs/serve_request.h"
#include "kxs/service/log_every.h"
#include "kxs/service/pending_budget.h"
#include "kxs/service/request_assembly.h"
#include "kxs/service/worker_pool.h"
#include "kxs/settings.h"

namespace kxs::service {

// A connection coming back from a worker.
struct Finished {
    std::uint64_t id = 0;
    kxlib::Connection conn;
    DeferredReply deferred;
};

struct LoopLimits {
    std::chrono::milliseconds request_timeout{30'000};
    std::chrono::milliseconds shutdown_grace{30'000};
    std::size_t max_connections = 1024;
    std::size_t max_per_address = 64;
    std::size_t max_message = 64u << 20;
    std::size_t max_pending = 256u << 20;
};

// What the loop accepts on: a plain listener, a TLS one, or both.
struct Listeners {
    kxlib::platform::ServerSocket* plain = nullptr;
    kxlib::platform::ServerSocket* tls = nullptr;
    std::shared_ptr<kxlib::platform::TlsServerContext> tls_context;
};

class EventLoop {
public:
    static kxlib::Result<std::unique_ptr<EventLoop>> open(const LoopLimits& limits, Listeners listeners,
                                                          WorkerPool& pool);
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Serves until stop(); then stops accepting, closes the connections whose
    // requests have not arrived, and waits for those in flight: after the
    // grace their connections are cut, so that their handlers fail at their
    // next read or write. Returns once every connection is closed: true when
    // none had to be cut.
    kxlib::Result<bool> run();
    // Safe from any thread.
    void stop();
    // A worker is done with the connection; safe from any thread.
    void hand_back(Finished finished);

    // The most memory requests held at once.
    std::size_t peak_pending() const { return budget_.peak(); }

private:
    using Clock = std::chrono::steady_clock;
    enum class Stage { Reading, Working, Waiting, Closing };
    struct Peer {
        kxlib::Connection conn;  // empty while a worker has it
        kxlib::platform::Socket::Native fd = -1;
        std::string host;
        std::string address;
        std::int64_t accepted_ms = 0;  // wall clock, for the request's log line
        Stage stage = Stage::Reading;
        std::unique_ptr<RequestAssembly> request;
        std::size_t charged = 0;  // memory taken from the budget
        bool paused = false;      // waiting for memory
        bool handshaking = false;  // a TLS peer whose handshake is not done
        std::string out;          // bytes to send before closing (or, while Waiting, once due)
        std::size_t out_sent = 0;
        bool peer_done = false;   // the peer ended its sending side
        std::size_t drained = 0;
        Clock::time_point deadline{};
        bool has_deadline = false;
    };

    EventLoop(const LoopLimits& limits, kxlib::platform::Poller poller, Listeners listeners, WorkerPool& pool);

    void handle(const kxlib::platform::Poller::Event& event);
    void watch_listeners(bool on);
    void accept_waiting(std::uint64_t key);
    void pause_accepting(const std::string& why);
    void admit(kxlib::platform::ServerSocket::Accepted accepted, bool tls);
    void read_request(std::uint64_t id, Peer& peer);
    // Advances a TLS handshake; true once it is done.
    bool shake_hands(std::uint64_t id, Peer& peer);
    // Reads again the peers whose TLS sessions hold bytes the socket no longer shows.
    void read_buffered();
    void note_buffered(std::uint64_t id, Peer& peer);
    void refuse(std::uint64_t id, Peer& peer, const std::string& error);
    void dispatch(std::uint64_t id, Peer& peer);
    void take_finished();
    void begin_closing(std::uint64_t id, Peer& peer, std::string bytes);
    void send_out(std::uint64_t id, Peer& peer);
    // How long a closing connection may still take.
    std::chrono::milliseconds close_time() const;
    void drain(std::uint64_t id, Peer& peer);
    void close_peer(std::uint64_t id);
    void release_memory(Peer& peer);
    void resume_paused();
    void expire(Clock::time_point now);
    void begin_stop();
    void cut_in_flight();
    void set_deadline(std::uint64_t id, Peer& peer, Clock::time_point when);
    void clear_deadline(std::uint64_t id, Peer& peer);
    void watch(std::uint64_t id, Peer& peer, kxlib::platform::Poller::Interest interest);
    std::chrono::milliseconds next_wait(Clock::time_point now) const;

    LoopLimits limits_;
    kxlib::platform::Poller poller_;
    Listeners listeners_;
    WorkerPool& pool_;

    std::unordered_map<std::uint64_t, Peer> peers_;
    std::unordered_map<std::string, std::size_t> per_address_;
    std::set<std::pair<Clock::time_point, std::uint64_t>> deadlines_;
    std::deque<std::uint64_t> paused_;
    std::vector<std::uint64_t> buffered_;
    PendingBudget budget_;
    std::uint64_t next_id_ = 2;  // 0 and 1 are the listeners

    bool accepting_ = true;
    bool accept_paused_ = false;
    Clock::time_point accept_resume_{};
    std::chrono::milliseconds accept_backoff_;

    std::atomic<bool> stop_requested_{false};
    bool stopping_ = false;
    bool cut_ = false;
    Clock::time_point grace_end_{};

    std::mutex inbox_mutex_;
    std::vector<Finished> inbox_;

    LogEvery accept_log_;
    LogEvery refused_log_;          // beyond --max-connections
    LogEvery refused_address_log_;  // beyond --max-connections-per-address
    LogEvery handshake_log_;        // TLS handshakes that failed or ran out of time
    char scratch_[16384];
};

}  // namespace kxs::service
