/*
 * Binds the event loop, the worker pool and the stop signal into one running server. run sets
 * memory and descriptor limits, opens the loop and starts workers that serve each job and hand its
 * connection back to the loop. It publishes the loop under the mutex so that stop() can reach it
 * from another thread. A stop that comes before publication is kept in stop_requested_ and applied
 * as soon as the loop is published.
 */
#include "kxs/service.h"

#include <algorithm>
#include <thread>

#include "kxlib/platform/platform.h"
#include "kxlib/platform/serve_memory.h"
#include "kxs/request_log.h"
#include "kxs/serve_request.h"
#include "kxs/service/event_loop.h"

namespace kxs {
namespace {

namespace fs = kxlib::platform;

// Connections open at once when no limit is set: what the descriptor limit
// leaves after a share for the workers' files and the store.
std::size_t default_max_connections(std::uint64_t descriptors, std::size_t workers) {
    // The reserve is at most a quarter of the descriptors, so the subtraction cannot wrap. With
    // 1024 descriptors and 8 workers, the reserve is min(256, 96) = 96, giving 928 connections;
    // the clamp keeps the result between 16 and 16384.
    const std::uint64_t reserve = std::min<std::uint64_t>(descriptors / 4, 64 + 4 * std::uint64_t{workers});
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(descriptors - reserve, 16, 16384));
}

std::string served_address(fs::ServerSocket* socket, const Service::TlsListener& tls) {
    return socket ? socket->address() : "ssl:" + tls.socket->address();
}

}  // namespace

Service::Service(const Settings& settings, store::Repository& repo, depot::Depot& depot, fs::ServerSocket* socket,
                 TlsListener tls)
    : settings_(settings), repo_(repo), depot_(depot), socket_(socket), tls_(std::move(tls)),
      info_{served_address(socket, tls_), fs::now_ms()}, pool_(settings.workers) {}

// Before run() has published the loop, only the flag is set; run() acts on it at publication.
void Service::stop() {
    std::lock_guard lock(mutex_);
    stop_requested_ = true;
    if (loop_) loop_->stop();
}

kxlib::Result<bool> Service::run() {
    // What one request takes for a moment goes back once it is done, whichever worker served it.
    fs::bound_retained_memory(128 * 1024, std::max(2u, std::thread::hardware_concurrency()));
    const std::uint64_t descriptors = fs::raise_descriptor_limit();
    service::LoopLimits limits;
    limits.request_timeout = settings_.request_timeout;
    limits.shutdown_grace = settings_.shutdown_grace;
    // A max_connections of 0 means no limit was set.
    limits.max_connections = settings_.max_connections > 0 ? settings_.max_connections
                                                            : default_max_connections(descriptors, settings_.workers);
    limits.max_per_address = settings_.max_connections_per_address;
    limits.max_message = settings_.max_message;
    limits.max_pending = settings_.max_pending;
    log_line("descriptor limit " + std::to_string(descriptors) + "; at most " + std::to_string(limits.max_connections) +
             " connections at once, " + std::to_string(limits.max_per_address) + " from one address");

    auto loop = KX_TRY(service::EventLoop::open(limits, {socket_, tls_.socket, tls_.context}, pool_));
    KX_CHECK(pool_.start([this, &loop = *loop](service::Job job) {
        DeferredReply deferred = serve_arrived(settings_, info_, repo_, depot_, job.conn, std::move(job.request),
                                               job.peer, job.accepted_ms);
        loop.hand_back(service::Finished{job.id, std::move(job.conn), std::move(deferred)});
    }));
    {
        std::lock_guard lock(mutex_);
        // The flag is checked under the same lock, so a stop that arrives while the loop is being
        // opened is not lost.
        loop_ = loop.get();
        if (stop_requested_) loop_->stop();
    }
    auto finished = loop->run();
    {
        std::lock_guard lock(mutex_);
        // Cleared before the loop object is destroyed, so a late stop() never reaches a dead loop.
        loop_ = nullptr;
    }
    // Every worker has handed its connection back when run() returns, unless it failed.
    pool_.stop();
    log_line("most request memory held at once: " + std::to_string(loop->peak_pending()) + " bytes");
    return finished;
}

kxlib::Result<bool> Service::run_until_stop_signal() {
    // The stopper calls stop(), which works whether or not run() has published its loop yet.
    std::thread stopper([this] {
        std::string signal = fs::wait_for_stop_signal();
        log_line("received " + signal + ", stopping");
        stop();
    });
    auto finished = run();
    if (!finished) fs::raise_stop_signal();  // ends the waiting stopper
    stopper.join();
    return finished;
}

}  // namespace kxs
