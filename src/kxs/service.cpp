#include "kxs/service.h"

#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

#include "kxlib/platform/local_io.h"
#include "kxlib/platform/platform.h"
#include "kxs/request_log.h"
#include "kxs/serve_request.h"
#include "kxs/tls_handshakes.h"

namespace kxs {
namespace {

namespace fs = kxlib::platform;

// Connections waiting for a worker beyond this are closed at once.
constexpr std::size_t max_waiting = 1024;

struct Incoming {
    kxlib::Connection conn;
};

struct Pool {
    std::mutex mutex;
    std::condition_variable wake;     // a connection is queued, or stopping
    std::condition_variable drained;  // a worker finished a request
    std::deque<Incoming> queue;
    std::size_t busy = 0;
    bool stopping = false;
};

}  // namespace

Service::Service(const Settings& settings, Repository& repo, fs::ServerSocket* socket, TlsListener tls)
    : settings_(settings), repo_(repo), socket_(socket), tls_(std::move(tls)) {}

void Service::stop() {
    if (socket_) socket_->stop();
    if (tls_.socket) tls_.socket->stop();
}

bool Service::run() {
    Pool pool;
    ServerInfo info{socket_ ? socket_->address() : "ssl:" + tls_.socket->address(), fs::now_ms()};
    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < settings_.workers; ++i) {
        workers.emplace_back([&] {
            for (;;) {
                Incoming in;
                {
                    std::unique_lock lock(pool.mutex);
                    pool.wake.wait(lock, [&] { return pool.stopping || !pool.queue.empty(); });
                    if (pool.queue.empty()) return;
                    in = std::move(pool.queue.front());
                    pool.queue.pop_front();
                    ++pool.busy;
                }
                serve_request(settings_, info, repo_, in.conn);
                fs::close_after_reply(in.conn);
                std::lock_guard lock(pool.mutex);
                --pool.busy;
                pool.drained.notify_all();
            }
        });
    }

    auto enqueue = [&](kxlib::Connection conn) {
        std::lock_guard lock(pool.mutex);
        if (pool.queue.size() >= max_waiting) return;  // dropped: closes the connection
        pool.queue.push_back(Incoming{std::move(conn)});
        pool.wake.notify_one();
    };
    // TLS connections reach the workers once their handshake is done.
    std::unique_ptr<TlsHandshakes> handshakes;
    std::thread handshaker;
    if (tls_.socket) {
        auto made = TlsHandshakes::create(tls_.context, std::chrono::milliseconds(settings_.idle_timeout), enqueue);
        if (!made) {
            log_line("cannot serve TLS: " + made.error());
        } else {
            handshakes = std::move(*made);
            handshaker = std::thread([&] { handshakes->run(); });
        }
    }
    auto accept_loop = [&](fs::ServerSocket& listener, bool tls) {
        for (;;) {
            auto conn = listener.accept();
            if (!conn) {
                if (conn.error().kind == kxlib::ErrorKind::ListenerStopped) break;
                log_line("accept failed: " + conn.error());
                continue;
            }
            if (!tls) enqueue(std::move(*conn));
            else if (handshakes) handshakes->add(std::move(*conn));
        }
    };
    {
        std::thread tls_acceptor;
        if (tls_.socket) tls_acceptor = std::thread([&] { accept_loop(*tls_.socket, true); });
        if (socket_) accept_loop(*socket_, false);
        if (tls_acceptor.joinable()) tls_acceptor.join();
        if (handshakes) {
            handshakes->stop();
            handshaker.join();
        }
    }

    // Requests in flight may finish; queued connections that no worker took are closed.
    bool finished = true;
    {
        std::unique_lock lock(pool.mutex);
        pool.queue.clear();
        pool.stopping = true;
        pool.wake.notify_all();
        finished = pool.drained.wait_for(lock, settings_.shutdown_grace, [&] { return pool.busy == 0; });
    }
    if (!finished) {
        for (auto& w : workers) w.detach();
        return false;
    }
    for (auto& w : workers) w.join();
    return true;
}

}  // namespace kxs
