#pragma once
// Which processes serve a repository root. Every serving process holds the
// root's lock file (`serve.lock`) shared for its whole life, and appended to
// it the time it joined before it served anything. A process that holds the
// lock exclusive knows that nobody serves the root, and that nobody starts
// serving it until it lets go.
//
// Where the metadata is a database several machines share, the database's
// serving gate (meta_store.h) is the lock instead, so that processes on other
// machines count too; the file still keeps the join times.
#include <cstdint>
#include <optional>
#include <string>

#include "kxlib/platform/root_files.h"
#include "kxs/store/meta_store.h"

namespace kxs::store {

class RootLock {
public:
    static kxlib::Result<RootLock> open(const std::string& root, MetaStore* meta = nullptr);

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
    // Keeps the shared hold of a process that serves (ServingGate::keep_shared).
    void keep_serving() {
        if (gate_) gate_->keep_shared();
    }

    // The earliest time a process that may still serve the root joined;
    // nothing when none is recorded. Times of processes gone stay until a
    // process holds the lock exclusive, which only makes this earlier.
    kxlib::Result<std::optional<std::int64_t>> earliest_join();

private:
    RootLock(kxlib::platform::LockFile file, std::unique_ptr<ServingGate> gate)
        : file_(std::move(file)), gate_(std::move(gate)) {}
    kxlib::Status lock_shared();
    kxlib::platform::LockFile file_;
    std::unique_ptr<ServingGate> gate_;
    bool exclusive_ = false;
};

}  // namespace kxs::store
