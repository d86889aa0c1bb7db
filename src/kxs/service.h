#pragma once
// The server while it runs: the event loop that accepts connections and reads
// their requests, the pool of workers that serve them, the thread that waits
// for a stop signal, and what a request may learn about the server. One object
// owns all of it and joins its threads before run() returns; requests reach
// it, and the process's Depot, through their Context.
#include <memory>
#include <mutex>

#include "kxlib/error.h"
#include "kxlib/platform/serve.h"
#include "kxlib/platform/tls.h"
#include "kxs/context.h"
#include "kxs/depot/depot.h"
#include "kxs/service/worker_pool.h"
#include "kxs/settings.h"
#include "kxs/store/repository.h"

namespace kxs {

namespace service {
class EventLoop;
}

class Service {
public:
    // A TLS listener to serve beside the plain one (either may be absent).
    struct TlsListener {
        kxlib::platform::ServerSocket* socket = nullptr;
        std::shared_ptr<kxlib::platform::TlsServerContext> context;
    };
    Service(const Settings& settings, store::Repository& repo, depot::Depot& depot,
            kxlib::platform::ServerSocket* socket,
            TlsListener tls);
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Serves until stop() is called from another thread; then stops accepting,
    // lets the requests in flight finish within the shutdown grace (cutting
    // the connections of those still running after it) and returns once every
    // worker has ended: true when none had to be cut.
    kxlib::Result<bool> run();
    // run(), stopped by SIGINT or SIGTERM (blocked beforehand with
    // kxlib::platform::block_stop_signals).
    kxlib::Result<bool> run_until_stop_signal();
    // Safe from any thread, before or during run().
    void stop();

private:
    const Settings& settings_;
    store::Repository& repo_;
    depot::Depot& depot_;
    kxlib::platform::ServerSocket* socket_;  // the plain listener, if any
    TlsListener tls_;
    ServerInfo info_;
    service::WorkerPool pool_;
    std::mutex mutex_;
    bool stop_requested_ = false;
    service::EventLoop* loop_ = nullptr;  // while run() runs
};

}  // namespace kxs
