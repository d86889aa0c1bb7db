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

namespace kxs {
namespace {

namespace fs = kxlib::platform;

// Connections waiting for a worker beyond this are closed at once.
constexpr std::size_t max_waiting = 1024;

struct Pool {
    std::mutex mutex;
    std::condition_variable wake;     // a connection is queued, or stopping
    std::condition_variable drained;  // a worker finished a request
    std::deque<kxlib::Connection> queue;
    std::size_t busy = 0;
    bool stopping = false;
};

}  // namespace

Service::Service(const Settings& settings, Repository& repo, fs::ServerSocket& socket)
    : settings_(settings), repo_(repo), socket_(socket) {}

void Service::stop() { socket_.stop(); }

bool Service::run() {
    Pool pool;
    ServerInfo info{socket_.address(), fs::now_ms()};
    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < settings_.workers; ++i) {
        workers.emplace_back([&] {
            for (;;) {
                kxlib::Connection conn;
                {
                    std::unique_lock lock(pool.mutex);
                    pool.wake.wait(lock, [&] { return pool.stopping || !pool.queue.empty(); });
                    if (pool.queue.empty()) return;
                    conn = std::move(pool.queue.front());
                    pool.queue.pop_front();
                    ++pool.busy;
                }
                serve_request(settings_, info, repo_, conn);
                fs::close_after_reply(conn);
                std::lock_guard lock(pool.mutex);
                --pool.busy;
                pool.drained.notify_all();
            }
        });
    }

    for (;;) {
        auto conn = socket_.accept();
        if (!conn) {
            if (conn.error().kind == kxlib::ErrorKind::ListenerStopped) break;
            log_line("accept failed: " + conn.error());
            continue;
        }
        std::lock_guard lock(pool.mutex);
        if (pool.queue.size() >= max_waiting) continue;  // dropped: closes the connection
        pool.queue.push_back(std::move(*conn));
        pool.wake.notify_one();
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
