#pragma once
// A thread that computes one result: started with its job, joined before the
// result is read and on destruction, so it never outlives its owner. A job
// that throws leaves the given "ended without a result" failure.
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "kxlib/error.h"

namespace kxlib {

template <class T> class Worker {
public:
    // `what` names the thread in the failure texts ("the placer thread").
    template <class Job> static Result<std::unique_ptr<Worker>> start(Job job, const std::string& what) {
        std::unique_ptr<Worker> self(new Worker(fail(what + " ended without a result")));
        Worker* raw = self.get();
        try {
            self->thread_ = std::thread([raw, job = std::move(job)]() mutable {
                try {
                    raw->result_ = job();
                } catch (...) {
                    // The result keeps its "ended without a result" failure.
                }
            });
        } catch (const std::system_error& e) {
            return fail("failed to start " + what + ": " + e.what());
        }
        return self;
    }

    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    ~Worker() {
        if (thread_.joinable()) thread_.join();
    }

    Result<T> wait() {
        if (thread_.joinable()) thread_.join();
        return std::move(result_);
    }

private:
    explicit Worker(Result<T> unfinished) : result_(std::move(unfinished)) {}
    Result<T> result_;
    std::thread thread_;
};

}  // namespace kxlib
