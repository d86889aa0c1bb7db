#pragma once
// Completes the TLS handshakes of accepted connections on one thread of its
// own, non-blocking, so that a peer that stalls its handshake (or sends
// something that is not TLS) holds no worker. A connection whose handshake is
// done goes on to the workers; one that fails or outlasts the limit is closed
// without a request being read from it.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "kxlib/network.h"
#include "kxlib/platform/tls.h"

namespace kxs {

class TlsHandshakes {
public:
    using Ready = std::function<void(kxlib::Connection)>;
    static kxlib::Result<std::unique_ptr<TlsHandshakes>> create(
        std::shared_ptr<kxlib::platform::TlsServerContext> context, std::chrono::milliseconds limit, Ready ready);

    // Takes an accepted connection (from any thread).
    void add(kxlib::Connection conn);
    // Drives the handshakes until stop(); those still running are then closed.
    void run();
    void stop();

private:
    struct Pending {
        kxlib::Connection conn;
        std::chrono::steady_clock::time_point deadline;
        bool want_write = false;
    };
    TlsHandshakes() = default;
    void wake();
    // Moves what add() queued into the working set, starting each handshake.
    void take_added(std::vector<Pending>& working);

    std::shared_ptr<kxlib::platform::TlsServerContext> context_;
    std::chrono::milliseconds limit_{};
    Ready ready_;
    kxlib::Connection wake_read_, wake_write_;
    std::mutex mutex_;
    std::vector<kxlib::Connection> added_;
    bool stopping_ = false;
};

}  // namespace kxs
