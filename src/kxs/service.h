#pragma once
// The listeners (plain, TLS, or both) and their bounded pool of workers: one
// request per connection.
#include <memory>

#include "kxlib/platform/serve.h"
#include "kxlib/platform/tls.h"
#include "kxs/settings.h"
#include "kxs/store/repository.h"

namespace kxs {

// Serves until stop() is called from another thread, then stops accepting
// and waits (bounded) for requests in flight.
class Service {
public:
    // A TLS listener to serve beside the plain one (either may be absent).
    struct TlsListener {
        kxlib::platform::ServerSocket* socket = nullptr;
        std::shared_ptr<kxlib::platform::TlsServerContext> context;
    };
    Service(const Settings& settings, Repository& repo, kxlib::platform::ServerSocket* socket, TlsListener tls);
    // Returns when stopped; false when requests were still running at the deadline.
    bool run();
    void stop();

private:
    struct State;
    const Settings& settings_;
    Repository& repo_;
    kxlib::platform::ServerSocket* socket_;
    TlsListener tls_;
};

}  // namespace kxs
