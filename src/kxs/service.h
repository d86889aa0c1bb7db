#pragma once
// The listener and its bounded pool of workers: one request per connection.
#include "kxlib/platform/serve.h"
#include "kxs/settings.h"
#include "kxs/store/repository.h"

namespace kxs {

// Serves until stop() is called from another thread, then stops accepting
// and waits (bounded) for requests in flight.
class Service {
public:
    Service(const Settings& settings, Repository& repo, kxlib::platform::ServerSocket& socket);
    // Returns when stopped; false when requests were still running at the deadline.
    bool run();
    void stop();

private:
    struct State;
    const Settings& settings_;
    Repository& repo_;
    kxlib::platform::ServerSocket& socket_;
};

}  // namespace kxs
