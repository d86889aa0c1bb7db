/*
 * Runs a fixed set of threads that take jobs in arrival order from one mutex-guarded deque.
 * submit() wakes one thread, and stop() wakes all of them and joins them.
 */
#include "kxs/service/worker_pool.h"

#include <system_error>

namespace kxs::service {

kxlib::Status WorkerPool::start(Work work) {
    work_ = std::move(work);
    try {
        // If a thread fails to start, stop() joins the threads already running before the error is
        // returned.
        for (std::size_t i = 0; i < size_; ++i) threads_.emplace_back([this] { serve_queue(); });
    } catch (const std::system_error& e) {
        stop();
        return kxlib::fail(std::string("failed to start the worker threads: ") + e.what());
    }
    return {};
}

void WorkerPool::submit(Job job) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(job));
    }
    wake_.notify_one();
}

std::vector<Job> WorkerPool::take_queued() {
    std::lock_guard lock(mutex_);
    std::vector<Job> taken;
    for (Job& job : queue_) taken.push_back(std::move(job));
    queue_.clear();
    return taken;
}

void WorkerPool::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
}

void WorkerPool::serve_queue() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            // After stop() clears the queue, the wait ends with the queue empty, which lets the
            // thread exit.
            if (queue_.empty()) return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        // The job runs outside the lock, so other threads can dequeue while this one works.
        work_(std::move(job));
    }
}

}  // namespace kxs::service
