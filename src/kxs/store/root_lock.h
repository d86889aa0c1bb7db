#pragma once
// Which processes serve a repository root. Every serving process holds the
// root's lock file (`serve.lock`) shared for its whole life, and appended to
// it the time it joined before it served anything. A process that holds the
// lock exclusive knows that nobody serves the root, and that nobody starts
// serving it until it lets go.
#include <cstdint>
#include <optional>
#include <string>

#include "kxlib/platform/root_files.h"

namespace kxs::store {

class RootLock {
public:
    static kxlib::Result<RootLock> open(const std::string& root);

    // Exclusive, without waiting; false while a process serves the root or
    // another holds it exclusive.
    kxlib::Result<bool> try_exclusive();
    // Exclusive unless a process serves the root: waits out those that hold
    // it exclusive only for a while (a start-up sweep, a check) first.
    kxlib::Result<bool> exclusive_unless_served();
    // Joins the processes serving the root: holds the lock shared and records
    // the time, after which everything this process writes comes. Held
    // exclusive, the times of the processes gone are forgotten first.
    kxlib::Status join_serving();
    kxlib::Status release();

    // The earliest time a process that may still serve the root joined;
    // nothing when none is recorded. Times of processes gone stay until a
    // process holds the lock exclusive, which only makes this earlier.
    kxlib::Result<std::optional<std::int64_t>> earliest_join();

private:
    explicit RootLock(kxlib::platform::LockFile file) : file_(std::move(file)) {}
    kxlib::platform::LockFile file_;
    bool exclusive_ = false;
};

}  // namespace kxs::store
