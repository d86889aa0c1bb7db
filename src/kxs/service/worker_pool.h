#pragma once
// The threads that serve requests which arrived whole, one at a time each,
// in the order they arrived.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kxlib/error.h"
#include "kxlib/network.h"

namespace kxs::service {

// A request that arrived whole, with the connection it came on.
struct Job {
    std::uint64_t id = 0;      // the event loop's name for the connection
    kxlib::Connection conn;
    std::string request;       // the request content, its framing checked
    std::string peer;          // host:port
    std::int64_t accepted_ms = 0;
};

class WorkerPool {
public:
    using Work = std::function<void(Job)>;

    explicit WorkerPool(std::size_t size) : size_(size) {}
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    ~WorkerPool() { stop(); }

    kxlib::Status start(Work work);
    void submit(Job job);
    // The jobs no worker has started, taken out of the queue.
    std::vector<Job> take_queued();
    // Lets each worker finish the job it holds and joins them all; jobs still
    // queued are dropped.
    void stop();

private:
    void serve_queue();

    std::size_t size_;
    Work work_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace kxs::service
