/*
 * Holds this process's leases in the metadata store under one random owner id, with each group of
 * leases kept under its own holder number. HeldLeases is the handle whose release() deletes its
 * holder's rows, or lets a caller's transaction end them. LeaseKeeper takes shared and exclusive
 * leases and polls busy keys at a growing interval. A renewer thread extends every lease of the
 * owner while any holder is alive and retries releases that failed. Waiters wake early when a
 * release in this process bumps releases_.
 */
#include "kxs/depot/lease_keeper.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "kxlib/platform/platform.h"
#include "kxs/auth/random.h"
#include "kxs/request_log.h"

namespace kxs::depot {

using kxlib::Result;
using kxlib::Status;
using store::LeaseKind;
namespace {

// Polling starts at 10 ms and doubles up to 250 ms: 10, 20, 40, 80, 160, 250, 250, and so on.
constexpr std::chrono::milliseconds first_poll{10};
constexpr std::chrono::milliseconds longest_poll{250};

}  // namespace

// The moved-from handle loses its keeper, so only the new one releases.
HeldLeases::HeldLeases(HeldLeases&& other) noexcept
    : keeper_(std::exchange(other.keeper_, nullptr)), holder_(other.holder_), has_rows_(other.has_rows_),
      ending_in_tx_(other.ending_in_tx_) {}

HeldLeases& HeldLeases::operator=(HeldLeases&& other) noexcept {
    if (this != &other) {
        // Any leases this handle held are released before it takes over the other's.
        release();
        keeper_ = std::exchange(other.keeper_, nullptr);
        holder_ = other.holder_;
        has_rows_ = other.has_rows_;
        ending_in_tx_ = other.ending_in_tx_;
    }
    return *this;
}

void HeldLeases::release() {
    // exchange clears keeper_ first, so a second release does nothing.
    if (auto* keeper = std::exchange(keeper_, nullptr)) keeper->release(holder_, has_rows_);
}

Status HeldLeases::end_in(store::Tx& tx) {
    // There is nothing to end for a released handle or for one that never wrote rows.
    if (!keeper_ || !has_rows_) return {};
    KX_CHECK(store::release_leases(tx, keeper_->owner(), holder_));
    // Marks that tx deletes the rows, so ended() releases the holder without deleting them again.
    ending_in_tx_ = true;
    return {};
}

void HeldLeases::ended() {
    if (ending_in_tx_) has_rows_ = false;
    release();
}

Result<std::unique_ptr<LeaseKeeper>> LeaseKeeper::open(store::MetaStore& meta, LeaseTimes times) {
    // The owner id tells this process's leases apart from those of other processes sharing the
    // store.
    std::string owner = KX_TRY(auth::random_hex(16));
    {
        auto tx = KX_TRY(meta.write());
        // Expired leases left by earlier processes are cleared once, at start-up.
        KX_CHECK(store::drop_expired_leases(*tx, kxlib::platform::now_ms()));
        KX_CHECK(tx->commit());
    }
    std::unique_ptr<LeaseKeeper> keeper(new LeaseKeeper(meta, times, std::move(owner)));
    try {
        // The thread gets the raw pointer, which stays valid because the keeper's destructor joins
        // the thread.
        keeper->renewer_ = std::thread([k = keeper.get()] { k->renew_while_running(); });
    } catch (const std::system_error& e) {
        return kxlib::fail(std::string("failed to start the lease renewer: ") + e.what());
    }
    return keeper;
}

LeaseKeeper::LeaseKeeper(store::MetaStore& meta, LeaseTimes times, std::string owner)
    : meta_(meta), times_(times), owner_(std::move(owner)) {}

LeaseKeeper::~LeaseKeeper() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so that waiters and the renewer see it on their next predicate
        // check.
        stopping_ = true;
    }
    changed_.notify_all();
    // The renewer is joined before the final release, so no renewal runs after it.
    if (renewer_.joinable()) renewer_.join();
    auto ended = [&]() -> Status {
        auto tx = KX_TRY(meta_.write());
        KX_CHECK(store::release_owner_leases(*tx, owner_));
        return tx->commit();
    }();
    if (!ended) log_line("leases of this process stay until they expire: " + ended.error());
}

HeldLeases LeaseKeeper::new_holder() {
    std::lock_guard lock(mutex_);
    // held_ counts live holders, and the renewer renews only while it is above zero. Holder
    // numbers start at 1.
    ++held_;
    return HeldLeases(this, ++last_holder_);
}

Status LeaseKeeper::share(HeldLeases& held, LeaseKind kind, const std::vector<std::string>& keys) {
    // No keys means no rows, so has_rows_ keeps its value.
    if (keys.empty()) return {};
    held.has_rows_ = true;  // also when the commit fails: its outcome is not known
    // Expiry is wall-clock ms plus ttl; e.g. a ttl of 30 s at now 1,000,000 gives 1,030,000.
    const std::int64_t expires = kxlib::platform::now_ms() + times_.ttl.count();
    auto tx = KX_TRY(meta_.write_unflushed(store::lease_scope(kind, keys)));
    KX_CHECK(store::take_shared_leases(*tx, kind, keys, owner_, held.holder(), expires));
    return tx->commit();
}

Result<bool> LeaseKeeper::try_exclusive(LeaseKind kind, const std::string& key, std::int64_t holder) {
    const std::int64_t now = kxlib::platform::now_ms();
    auto tx = KX_TRY(meta_.write_unflushed(store::lease_scope(kind, {key})));
    // A refused take returns false without committing.
    if (!KX_TRY(store::take_exclusive_lease(*tx, {kind, key, owner_, holder, now + times_.ttl.count()}, now)))
        return false;
    KX_CHECK(tx->commit());
    return true;
}

Result<HeldLeases> LeaseKeeper::hold_exclusive(LeaseKind kind, const std::string& key, const std::string& busy) {
    // A fresh holder number; while the take fails, has_rows_ stays false, so releasing this holder
    // deletes nothing.
    HeldLeases held = new_holder();
    // The wait limit runs on steady_clock, while lease expiry uses wall-clock ms.
    const auto deadline = std::chrono::steady_clock::now() + times_.wait;
    for (auto poll = first_poll;; poll = std::min(poll * 2, longest_poll)) {
        if (KX_TRY(try_exclusive(kind, key, held.holder()))) {
            held.has_rows_ = true;
            return held;
        }
        // A timeout or a shutdown returns the busy text as a Conflict.
        if (!wait_for_change(poll, deadline)) return kxlib::fail(busy, kxlib::ErrorKind::Conflict);
    }
}

Result<bool> LeaseKeeper::is_free(LeaseKind kind, const std::string& key) {
    auto tx = KX_TRY(meta_.read());
    return is_free(*tx, kind, key);
}

Result<bool> LeaseKeeper::is_free(store::Tx& tx, LeaseKind kind, const std::string& key) {
    // The key is free when live_leases finds none at the current time.
    return KX_TRY(store::live_leases(tx, kind, key, kxlib::platform::now_ms())).empty();
}

Status LeaseKeeper::wait_until_free(LeaseKind kind, const std::string& key, const std::string& busy) {
    const auto deadline = std::chrono::steady_clock::now() + times_.wait;
    for (auto poll = first_poll;; poll = std::min(poll * 2, longest_poll)) {
        if (KX_TRY(is_free(kind, key))) return {};
        if (!wait_for_change(poll, deadline)) return kxlib::fail(busy, kxlib::ErrorKind::Conflict);
    }
}

bool LeaseKeeper::wait_for_change(std::chrono::milliseconds poll, std::chrono::steady_clock::time_point deadline) {
    const auto now = std::chrono::steady_clock::now();
    // A passed deadline ends the wait at once, before the lock is taken.
    if (now >= deadline) return false;
    std::unique_lock lock(mutex_);
    const std::uint64_t seen = releases_;
    // Sleeps until the poll or the deadline, whichever comes first, and wakes sooner on shutdown
    // or on a release in this process; releases in other processes are seen only at the next poll.
    changed_.wait_until(lock, std::min(deadline, now + poll), [&] { return stopping_ || releases_ != seen; });
    // Returns false on shutdown, so callers stop polling.
    return !stopping_;
}

Status LeaseKeeper::end_leases(std::int64_t holder) {
    auto tx = KX_TRY(meta_.write_unflushed(store::WriteScope::narrow()));
    KX_CHECK(store::release_leases(*tx, owner_, holder));
    return tx->commit();
}

void LeaseKeeper::release(std::int64_t holder, bool has_rows) {
    // Only a holder that wrote rows costs a database write.
    Status ended = has_rows ? end_leases(holder) : Status{};
    if (!ended) log_line("a lease stays until the next try to end it: " + ended.error());
    {
        std::lock_guard lock(mutex_);
        --held_;
        // Counted even when the end failed, so waiters check again.
        ++releases_;
        // A failed end is queued for the renewer to try again.
        if (!ended) unreleased_.push_back(holder);
    }
    changed_.notify_all();
}

void LeaseKeeper::renew_while_running() {
    // Renews at a third of ttl (a 30 s ttl gives 10 s) so a lease outlives missed renewals; the 1
    // ms floor keeps a tiny ttl from giving a zero period.
    const auto period = std::max(times_.ttl / 3, std::chrono::milliseconds(1));
    // A renewal fails when the database stays busy past its wait, as it does
    // while one long write (a submit of a million files) holds it: that is
    // tried again shortly, quietly; what keeps failing for a lease's lifetime
    // after the first failure is logged, once until a renewal succeeds.
    const auto retry = std::min(period, std::chrono::milliseconds(1'000));
    std::chrono::steady_clock::time_point failing_since;
    bool failing = false, logged = false;
    auto wait = period;
    std::unique_lock lock(mutex_);
    // wait_for returns true only once stopping_ is set, which ends the loop; each timeout runs one
    // round.
    while (!changed_.wait_for(lock, wait, [&] { return stopping_; })) {
        // The queued ends are taken under the lock and worked on without it, so releases do not
        // wait on database writes.
        std::vector<std::int64_t> retry_ends = std::move(unreleased_);
        // clear makes the moved-from vector certainly empty.
        unreleased_.clear();
        // Read under the lock: no renewal runs while no holder is alive.
        const bool renew = held_ > 0;
        lock.unlock();
        std::vector<std::int64_t> failed;
        for (std::int64_t holder : retry_ends)
            if (!end_leases(holder)) failed.push_back(holder);
        wait = period;
        if (renew) {
            auto renewed = renew_now();
            const auto now = std::chrono::steady_clock::now();
            if (renewed) {
                failing = logged = false;
            } else {
                if (!failing) failing_since = now;
                failing = true;
                // Logged only after failing for a whole ttl; with a 30 s ttl, a database busy for
                // 10 s stays quiet.
                if (!logged && now - failing_since >= times_.ttl) {
                    log_line("renewing the leases of this process failed: " + renewed.error());
                    logged = true;
                }
                // After a failure the next try comes after retry, at most 1 s, rather than after a
                // whole period.
                wait = retry;
            }
        }
        lock.lock();
        // Ends that failed again go back on the queue for the next round.
        unreleased_.insert(unreleased_.end(), failed.begin(), failed.end());
    }
}

Status LeaseKeeper::renew_now() {
    // Alone: it changes every lease of the process, in no set order, and must
    // not meet a release changing some of them.
    auto tx = KX_TRY(meta_.write_unflushed(store::WriteScope::whole()));
    KX_CHECK(renew_in(*tx));
    return tx->commit();
}

Status LeaseKeeper::renew_in(store::Tx& tx) {
    // Sets every lease of this owner to expire ttl from now.
    return store::renew_leases(tx, owner_, kxlib::platform::now_ms() + times_.ttl.count());
}

}  // namespace kxs::depot
