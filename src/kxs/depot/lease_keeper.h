#pragma once
// A server process's side of the leases (store/leases.h): its random owner
// token, the thread that renews what it holds, and the time-limited waits for
// a key another holder has.
//
// Expiries are wall-clock times: the processes sharing a database must keep
// their clocks within a small part of the lease time of each other.
//
// A lease dies with its process, so its transactions do not wait for the disk
// (MetaStore::write_unflushed): one lost in a crash of the machine was held by
// a process that is gone too. Ending leases inside a command's transaction
// (HeldLeases::end_in) costs no transaction of their own.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kxs/store/leases.h"
#include "kxs/store/meta_store.h"

namespace kxs::depot {

struct LeaseTimes {
    // A lease its process has not renewed for this long may be taken over;
    // the process renews its leases three times as often.
    std::chrono::milliseconds ttl{60'000};
    // How long a request waits for a key another holder has.
    std::chrono::milliseconds wait{120'000};
};

class LeaseKeeper;

// The leases of one holder (one request); released when dropped.
class HeldLeases {
public:
    HeldLeases() = default;
    HeldLeases(HeldLeases&& other) noexcept;
    HeldLeases& operator=(HeldLeases&& other) noexcept;
    ~HeldLeases() { release(); }

    void release();
    // Ends the leases inside the caller's transaction, saving a transaction of
    // their own; once that transaction has committed, call ended(). (Without
    // end_in, ended() ends them in a transaction of their own.)
    kxlib::Status end_in(store::Tx& tx);
    void ended();
    bool holds() const { return keeper_ != nullptr; }
    std::int64_t holder() const { return holder_; }

private:
    friend class LeaseKeeper;
    HeldLeases(LeaseKeeper* keeper, std::int64_t holder) : keeper_(keeper), holder_(holder) {}
    LeaseKeeper* keeper_ = nullptr;
    std::int64_t holder_ = 0;
    bool has_rows_ = false;     // anything to end in the store
    bool ending_in_tx_ = false;  // end_in() ran in a transaction not known to have committed
};

class LeaseKeeper {
public:
    // Forgets the leases that expired and starts the renewing thread.
    static kxlib::Result<std::unique_ptr<LeaseKeeper>> open(store::MetaStore& meta, LeaseTimes times);
    LeaseKeeper(const LeaseKeeper&) = delete;
    LeaseKeeper& operator=(const LeaseKeeper&) = delete;
    // Stops and joins the renewing thread, then ends every lease still held.
    ~LeaseKeeper();

    // Holds the key alone: waits while another holder has it, up to the wait
    // limit, then fails with `busy` (a text the user can act on).
    kxlib::Result<HeldLeases> hold_exclusive(store::LeaseKind kind, const std::string& key, const std::string& busy);
    // Whether no holder has the key now; the second form in the caller's snapshot.
    kxlib::Result<bool> is_free(store::LeaseKind kind, const std::string& key);
    kxlib::Result<bool> is_free(store::Tx& tx, store::LeaseKind kind, const std::string& key);
    // Waits, within the same limit, until no holder has the key.
    kxlib::Status wait_until_free(store::LeaseKind kind, const std::string& key, const std::string& busy);
    // A holder with nothing yet, for leases shared with other holders.
    HeldLeases new_holder();
    // Adds the holder's shared leases on the keys, in one transaction.
    kxlib::Status share(HeldLeases& held, store::LeaseKind kind, const std::vector<std::string>& keys);

    // Renews every lease of this process inside the caller's write
    // transaction: one that held the database long enough to keep the
    // renewing thread out calls it before it commits, so that no lease of a
    // live process is found expired once it has.
    kxlib::Status renew_in(store::Tx& tx);

    const std::string& owner() const { return owner_; }
    const LeaseTimes& times() const { return times_; }

private:
    LeaseKeeper(store::MetaStore& meta, LeaseTimes times, std::string owner);
    friend class HeldLeases;
    void release(std::int64_t holder, bool has_rows);
    kxlib::Status end_leases(std::int64_t holder);
    kxlib::Result<bool> try_exclusive(store::LeaseKind kind, const std::string& key, std::int64_t holder);
    // Waits for a release in this process or the next poll, whichever comes first.
    bool wait_for_change(std::chrono::milliseconds poll, std::chrono::steady_clock::time_point deadline);
    void renew_while_running();
    kxlib::Status renew_now();

    store::MetaStore& meta_;
    const LeaseTimes times_;
    const std::string owner_;
    std::mutex mutex_;
    std::condition_variable changed_;  // a release in this process, or the keeper stopping
    std::int64_t last_holder_ = 0;
    std::size_t held_ = 0;
    std::uint64_t releases_ = 0;
    std::vector<std::int64_t> unreleased_;  // releases that failed, retried by the renewer
    bool stopping_ = false;
    std::thread renewer_;
};

}  // namespace kxs::depot
