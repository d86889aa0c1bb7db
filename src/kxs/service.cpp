#include "kxs/service.h"

#include <algorithm>
#include <thread>

#include "kxlib/platform/platform.h"
#include "kxlib/platform/serve_poller.h"
#include "kxs/request_log.h"
#include "kxs/serve_request.h"
#include "kxs/service/event_loop.h"
#include "kxs/service/worker_pool.h"
#include "kxs/tls_handshakes.h"

namespace kxs {
namespace {

namespace fs = kxlib::platform;

// Connections open at once when no limit is set: what the descriptor limit
// leaves after a share for the workers' files and the store.
std::size_t default_max_connections(std::uint64_t descriptors, std::size_t workers) {
    const std::uint64_t reserve = std::min<std::uint64_t>(descriptors / 4, 64 + 4 * std::uint64_t{workers});
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(descriptors - reserve, 16, 16384));
}

std::string served_address(fs::ServerSocket* socket, const Service::TlsListener& tls) {
    return socket ? socket->address() : "ssl:" + tls.socket->address();
}

}  // namespace

Service::Service(const Settings& settings, Repository& repo, fs::ServerSocket* socket, TlsListener tls)
    : settings_(settings), repo_(repo), socket_(socket), tls_(std::move(tls)),
      info_{served_address(socket, tls_), fs::now_ms()} {}

void Service::stop() {
    std::lock_guard lock(mutex_);
    if (!stop_requested_) stopped_at_ = std::chrono::steady_clock::now();
    stop_requested_ = true;
    if (loop_) loop_->stop();
    if (tls_.socket) tls_.socket->stop();
}

// The worker reads the request itself, bounded by the idle timeout on every
// wait. A delayed error (a failed password login) is answered after its delay
// on this worker, which it holds meanwhile.
void Service::serve_tls(kxlib::Connection& conn) {
    const auto fd = conn.fd();
    {
        std::lock_guard lock(mutex_);
        if (stop_requested_) return;  // stopping: its request has not been read
        tls_in_flight_.insert(fd);
    }
    DeferredReply deferred = serve_request(settings_, info_, repo_, conn);
    if (!deferred.bytes.empty()) {
        std::this_thread::sleep_for(deferred.delay);
        (void)conn.write_all(deferred.bytes.data(), deferred.bytes.size());
    }
    {
        // Out of the set before it is closed, so that a cut never reaches a reused descriptor.
        std::lock_guard lock(mutex_);
        tls_in_flight_.erase(fd);
        tls_ended_.notify_all();
    }
    fs::close_after_reply(conn);
}

bool Service::end_tls_in_flight() {
    std::unique_lock lock(mutex_);
    tls_ended_.wait_until(lock, stopped_at_ + settings_.shutdown_grace, [&] { return tls_in_flight_.empty(); });
    if (tls_in_flight_.empty()) return true;
    log_line("cutting " + std::to_string(tls_in_flight_.size()) + " TLS requests still running after the grace");
    // Their handlers fail at their next read or write; the workers then close them.
    for (auto fd : tls_in_flight_) fs::shutdown_both(fd);
    return false;
}

kxlib::Result<bool> Service::run() {
    const std::uint64_t descriptors = fs::raise_descriptor_limit();
    service::LoopLimits limits;
    limits.request_timeout = settings_.request_timeout;
    limits.shutdown_grace = settings_.shutdown_grace;
    limits.max_connections = settings_.max_connections > 0 ? settings_.max_connections
                                                            : default_max_connections(descriptors, settings_.workers);
    limits.max_per_address = settings_.max_connections_per_address;
    limits.max_message = settings_.max_message;
    limits.max_pending = settings_.max_pending;
    log_line("descriptor limit " + std::to_string(descriptors) + "; at most " + std::to_string(limits.max_connections) +
             " connections at once, " + std::to_string(limits.max_per_address) + " from one address");

    service::WorkerPool pool(settings_.workers);
    auto loop = KX_TRY(service::EventLoop::open(limits, socket_, pool));
    KX_CHECK(pool.start([this, &loop = *loop](service::Job job) {
        if (job.reads_itself) {
            serve_tls(job.conn);
            return;
        }
        DeferredReply deferred =
            serve_arrived(settings_, info_, repo_, job.conn, std::move(job.request), job.peer, job.accepted_ms);
        loop.hand_back(service::Finished{job.id, std::move(job.conn), std::move(deferred)});
    }));

    // TLS connections reach the workers once their handshake is done.
    std::unique_ptr<TlsHandshakes> handshakes;
    if (tls_.socket) {
        handshakes = KX_TRY(TlsHandshakes::create(
            tls_.context, std::chrono::duration_cast<std::chrono::milliseconds>(settings_.idle_timeout),
            [&pool](kxlib::Connection conn) {
                service::Job job;
                job.conn = std::move(conn);
                job.reads_itself = true;
                pool.submit(std::move(job));
            }));
    }
    std::thread handshaker, tls_acceptor;
    if (handshakes) {
        handshaker = std::thread([&] { handshakes->run(); });
        tls_acceptor = std::thread([&] {
            for (;;) {
                auto conn = tls_.socket->accept();
                if (!conn) {
                    if (conn.error().kind == kxlib::ErrorKind::ListenerStopped) break;
                    // Out of descriptors, say: the connection stays queued, so wait before asking again.
                    log_line("accept failed: " + conn.error());
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    continue;
                }
                handshakes->add(std::move(*conn));
            }
        });
    }

    {
        std::lock_guard lock(mutex_);
        loop_ = loop.get();
        if (stop_requested_) {
            loop_->stop();
            if (tls_.socket) tls_.socket->stop();
        }
    }
    auto finished = loop->run();
    {
        std::lock_guard lock(mutex_);
        loop_ = nullptr;
        if (!stop_requested_) stopped_at_ = std::chrono::steady_clock::now();
        stop_requested_ = true;
        if (tls_.socket) tls_.socket->stop();
    }
    if (tls_acceptor.joinable()) tls_acceptor.join();
    if (handshakes) {
        handshakes->stop();
        handshaker.join();
    }
    const bool tls_finished = end_tls_in_flight();
    // Every worker has handed its connection back when run() returns, unless it failed.
    pool.stop();
    log_line("most request memory held at once: " + std::to_string(loop->peak_pending()) + " bytes");
    if (finished && !tls_finished) return false;
    return finished;
}

}  // namespace kxs
