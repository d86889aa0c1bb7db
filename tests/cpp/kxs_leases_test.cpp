/*
 * Checks leases kept in one SQLite meta.db. An exclusive lease is refused while it is live and
 * taken over once it expires; shared leases end separately for each holder; and the depot's
 * have-list guards and upload pins are built on these leases. The fixture creates the schema once,
 * and each store() opens another connection to the same file, so two stores act as two server
 * processes. Store-level tests pass "now" as a plain number of milliseconds, while depot tests run
 * on real time with a ttl and a wait limit. A last test, outside the fixture, checks what
 * join_serving_root does to leases left from earlier processes.
 */
#include <gtest/gtest.h>

#include "support/temp_dir.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "kxlib/platform/platform.h"
#include "kxs/depot/depot.h"
#include "kxs/leftovers.h"
#include "kxs/store/repository.h"
#include "kxs/store/leases.h"
#include "kxs/store/meta_store.h"
#include "kxs/store/schema.h"

namespace {

using namespace std::chrono_literals;
using kxs::store::Lease;
using kxs::store::LeaseKind;

// This is the text returned both by hold() and by wait_settled() while the guard of workspace 1,
// "ws_a", is held somewhere else.
const std::string busy_ws = "workspace ws_a is busy: a sync of it is still in progress; try again once it has finished.";

// One meta.db with its schema; every store() opened on it is another
// process's view of the same database.
class Leases : public ::testing::Test {
protected:
    void SetUp() override {
        // Only SetUp opens the store with true, creating the schema in one committed write, so the
        // later connections opened with false find the tables ready.
        auto meta = kxs::store::open_sqlite_meta_store(path(), true);
        ASSERT_TRUE(meta) << meta.error();
        auto tx = (*meta)->write();
        ASSERT_TRUE(kxs::store::create_schema(**tx));
        ASSERT_TRUE((*tx)->commit());
    }

    std::string path() const { return (dir_ / "meta.db").string(); }

    std::unique_ptr<kxs::store::MetaStore> store() {
        auto meta = kxs::store::open_sqlite_meta_store(path(), false);
        EXPECT_TRUE(meta) << meta.error();
        return std::move(*meta);
    }

    std::unique_ptr<kxs::depot::Depot> depot(kxs::store::MetaStore& meta, kxs::depot::LeaseTimes times) {
        auto depot = kxs::depot::Depot::open(meta, times);
        EXPECT_TRUE(depot) << depot.error();
        return std::move(*depot);
    }

    // Counts the leases of the key that are live at the current wall-clock time.
    std::size_t live(kxs::store::MetaStore& meta, LeaseKind kind, const std::string& key) {
        auto tx = meta.read();
        auto leases = kxs::store::live_leases(**tx, kind, key, kxlib::platform::now_ms());
        EXPECT_TRUE(leases) << leases.error();
        return leases->size();
    }

    kxtest::TempDir dir_{"kxs_leases"};
};

TEST_F(Leases, AnExclusiveLeaseIsRefusedWhileLiveAndTakenOverOnceExpired) {
    auto meta = store();
    auto tx = *meta->write();
    // The fields are kind, key, owner, holder and expiry. Owner a takes key "7" at time 500, and
    // its lease is live until 1000.
    const Lease a{LeaseKind::Have, "7", "owner-a", 1, 1'000};
    const Lease b{LeaseKind::Have, "7", "owner-b", 1, 2'000};
    EXPECT_TRUE(*kxs::store::take_exclusive_lease(*tx, a, 500));
    EXPECT_FALSE(*kxs::store::take_exclusive_lease(*tx, b, 999));  // a's is live
    // The same owner with another holder is refused as well: the exclusion is per key, not per
    // owner.
    EXPECT_FALSE(*kxs::store::take_exclusive_lease(*tx, {LeaseKind::Have, "7", "owner-a", 2, 1'500}, 999));
    EXPECT_TRUE(*kxs::store::take_exclusive_lease(*tx, {LeaseKind::Have, "8", "owner-b", 1, 2'000}, 999));
    // Renewed, a's lease holds past its first expiry.
    ASSERT_TRUE(kxs::store::renew_leases(*tx, "owner-a", 1'500));
    EXPECT_FALSE(*kxs::store::take_exclusive_lease(*tx, b, 1'200));
    // Expired: b takes it over, and a's release leaves b's lease alone.
    EXPECT_TRUE(*kxs::store::take_exclusive_lease(*tx, b, 1'500));
    ASSERT_TRUE(kxs::store::release_leases(*tx, "owner-a", 1));
    auto holders = *kxs::store::live_leases(*tx, LeaseKind::Have, "7", 1'600);
    ASSERT_EQ(holders.size(), 1u);
    EXPECT_EQ(holders[0].owner, "owner-b");
    EXPECT_EQ(holders[0].expires, 2'000);
}

TEST_F(Leases, SharedLeasesOfOneKeyEndEachWithItsHolder) {
    auto meta = store();
    auto tx = *meta->write();
    // The same owner with two holders gets two rows, while repeating owner-b's holder 1 adds none.
    // That makes 3 rows, then 2 after releasing (owner-a, 1), then 1 after releasing everything
    // owner-b has.
    ASSERT_TRUE(kxs::store::take_shared_lease(*tx, {LeaseKind::Pin, "d1", "owner-a", 1, 1'000}));
    ASSERT_TRUE(kxs::store::take_shared_lease(*tx, {LeaseKind::Pin, "d1", "owner-a", 2, 1'000}));
    ASSERT_TRUE(kxs::store::take_shared_lease(*tx, {LeaseKind::Pin, "d1", "owner-b", 1, 1'000}));
    ASSERT_TRUE(kxs::store::take_shared_lease(*tx, {LeaseKind::Pin, "d1", "owner-b", 1, 1'000}));  // again: one row
    EXPECT_EQ(kxs::store::live_leases(*tx, LeaseKind::Pin, "d1", 0)->size(), 3u);
    ASSERT_TRUE(kxs::store::release_leases(*tx, "owner-a", 1));
    EXPECT_EQ(kxs::store::live_leases(*tx, LeaseKind::Pin, "d1", 0)->size(), 2u);
    ASSERT_TRUE(kxs::store::release_owner_leases(*tx, "owner-b"));
    EXPECT_EQ(kxs::store::live_leases(*tx, LeaseKind::Pin, "d1", 0)->size(), 1u);
    EXPECT_TRUE(kxs::store::live_leases(*tx, LeaseKind::Pin, "d1", 1'000)->empty());  // expired
}

// Many keys of one holder go in a few multi-row statements; a key named
// twice is one lease, and a key taken again moves its expiry.
TEST_F(Leases, SharedLeasesOfManyKeysTakenAtOnce) {
    auto meta = store();
    auto tx = *meta->write();
    std::vector<std::string> keys;
    // 7919 shares no factor with 450, so i*7919 % 450 visits every value from 0 to 449 once, in
    // scrambled order. Together with the extra "d3", that is 451 keys of which 450 are distinct.
    for (int i = 0; i < 450; ++i) keys.push_back("d" + std::to_string((i * 7919) % 450));
    keys.push_back("d3");
    ASSERT_TRUE(kxs::store::take_shared_leases(*tx, LeaseKind::Pin, keys, "owner-a", 1, 1'000));
    // Taking "d3" again moves its expiry to 2000 and adds no row, while "d500" is new, which gives
    // 451 rows.
    ASSERT_TRUE(kxs::store::take_shared_leases(*tx, LeaseKind::Pin, {"d3", "d500"}, "owner-a", 1, 2'000));
    auto count = *tx->query_one("SELECT count(*) FROM leases WHERE owner = 'owner-a' AND holder = 1");
    EXPECT_EQ(count->integer(0), 451);
    // At 1500, "d3" is live under its new expiry, while "d4" kept the old expiry of 1000 and has
    // expired.
    EXPECT_EQ(kxs::store::live_leases(*tx, LeaseKind::Pin, "d3", 1'500)->size(), 1u);
    EXPECT_TRUE(kxs::store::live_leases(*tx, LeaseKind::Pin, "d4", 1'500)->empty());
    EXPECT_EQ(kxs::store::live_leases(*tx, LeaseKind::Pin, "d449", 0)->size(), 1u);
}

// Two server processes on one database: each respects the other's have-list
// guard, and a wait for it ends at the limit with a text naming the workspace.
TEST_F(Leases, TwoDepotsRespectEachOthersHaveGuard) {
    auto meta_a = store(), meta_b = store();
    auto a = depot(*meta_a, {.ttl = 60s, .wait = 200ms});
    auto b = depot(*meta_b, {.ttl = 60s, .wait = 200ms});

    auto held = a->have_guards().hold(1, "ws_a");
    ASSERT_TRUE(held) << held.error();
    const auto start = std::chrono::steady_clock::now();
    // b waits out its 200 ms wait limit before it is refused, as the elapsed-time check shows.
    auto refused = b->have_guards().hold(1, "ws_a");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), busy_ws);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    auto unsettled = b->have_guards().wait_settled(1, "ws_a");
    ASSERT_FALSE(unsettled);
    EXPECT_EQ(unsettled.error(), busy_ws);
    // Another workspace is not held up.
    EXPECT_TRUE(b->have_guards().hold(2, "ws_b"));

    // A wait ends as soon as the holder lets go.
    auto waiting = depot(*meta_b, {.ttl = 60s, .wait = 60s});
    std::thread release([&] {
        std::this_thread::sleep_for(100ms);
        held->release();
    });
    auto taken = waiting->have_guards().hold(1, "ws_a");
    release.join();
    ASSERT_TRUE(taken) << taken.error();
    // While waiting's guard is held, a's wait_settled() fails. Once it is released, a second call
    // succeeds.
    auto busy_now = a->have_guards().wait_settled(1, "ws_a");
    taken->release();
    EXPECT_FALSE(busy_now);
    EXPECT_TRUE(a->have_guards().wait_settled(1, "ws_a"));
}

TEST_F(Leases, OneProcessesRequestsExcludeEachOtherToo) {
    auto meta = store();
    auto d = depot(*meta, {.ttl = 60s, .wait = 100ms});
    auto held = d->have_guards().hold(1, "ws_a");
    ASSERT_TRUE(held);
    // Within one depot, a second hold of the same workspace is refused just as it would be from
    // another process.
    auto second = d->have_guards().hold(1, "ws_a");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), busy_ws);
}

TEST_F(Leases, PinsAreSeenByEveryProcessUntilReleased) {
    auto meta_a = store(), meta_b = store();
    auto a = depot(*meta_a, {});
    auto b = depot(*meta_b, {});
    {
        kxs::depot::UploadPins pins = a->pins();
        // The duplicate "d1" is pinned once. The connection of b, the other process, sees a's pin.
        ASSERT_TRUE(pins.add({"d1", "d2", "d1"}));
        EXPECT_EQ(pins.digests(), (std::vector<std::string>{"d1", "d2"}));
        kxs::depot::UploadPins other = b->pins();
        ASSERT_TRUE(other.add({"d2"}));
        auto tx = *meta_b->read();
        EXPECT_TRUE(*kxs::depot::is_pinned(*tx, "d1"));
        EXPECT_FALSE(*kxs::depot::is_pinned(*tx, "d3"));
    }
    // Both UploadPins went out of scope at the closing brace, and afterwards neither "d1" nor "d2"
    // is pinned.
    auto tx = *meta_b->read();
    EXPECT_FALSE(*kxs::depot::is_pinned(*tx, "d1"));
    EXPECT_FALSE(*kxs::depot::is_pinned(*tx, "d2"));
}

// A lease ended in the command's own transaction is gone once it commits;
// when that transaction rolls back, dropping the lease still ends it.
TEST_F(Leases, EndedInsideACommandsTransactionOrOnItsOwn) {
    auto meta = store();
    auto d = depot(*meta, {.ttl = 60s, .wait = 100ms});
    for (bool commit : {true, false}) {
        auto held = d->have_guards().hold(1, "ws_a");
        ASSERT_TRUE(held) << held.error();
        {
            auto tx = *meta->write();
            // The lease's end is written into the command's transaction. When that transaction is
            // committed, ended() follows it.
            ASSERT_TRUE(held->end_in(*tx));
            if (commit) {
                ASSERT_TRUE(tx->commit());
                held->ended();
            }
        }
        // The transaction that was not committed is discarded at the closing brace, so the lease
        // is still live until release() ends it by itself.
        EXPECT_EQ(live(*meta, LeaseKind::Have, "1"), commit ? 0u : 1u);
        held->release();
        EXPECT_EQ(live(*meta, LeaseKind::Have, "1"), 0u);
    }
}

// A process that died leaves leases that expire: another takes the key over
// without waiting for it.
TEST_F(Leases, AnExpiredLeaseOfADeadProcessIsTakenOver) {
    auto meta = store();
    {
        auto tx = *meta->write();
        const std::int64_t past = kxlib::platform::now_ms() - 1;
        // The lease is taken at past - 10 and is already expired by the time the depot asks, so
        // hold() succeeds.
        ASSERT_TRUE(*kxs::store::take_exclusive_lease(*tx, {LeaseKind::Have, "1", "dead", 1, past}, past - 10));
        ASSERT_TRUE(tx->commit());
    }
    auto d = depot(*meta, {.ttl = 60s, .wait = 100ms});
    auto held = d->have_guards().hold(1, "ws_a");
    ASSERT_TRUE(held) << held.error();
}

TEST_F(Leases, HeldLeasesAreRenewedUntilReleased) {
    auto meta = store();
    auto read_expiry = [&] {
        auto tx = *meta->read();
        auto leases = *kxs::store::live_leases(*tx, LeaseKind::Have, "1", 0);
        // Gives 0 when no lease is live at time 0, so the ASSERT_GT below fails if hold() wrote
        // nothing.
        return leases.empty() ? std::int64_t{0} : leases.front().expires;
    };
    // A 300 ms ttl lets the renewal show up quickly. The loop polls for a later expiry, giving up
    // after 30 s.
    auto d = depot(*meta, {.ttl = 300ms, .wait = 100ms});
    auto held = d->have_guards().hold(1, "ws_a");
    ASSERT_TRUE(held);
    const std::int64_t first = read_expiry();
    ASSERT_GT(first, 0);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (read_expiry() <= first && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_GT(read_expiry(), first);
    held->release();
    EXPECT_EQ(live(*meta, LeaseKind::Have, "1"), 0u);
}

// A process that starts alone on a root knows that whoever held leases is
// gone: it does not wait for them to expire. Beside another server it does.
TEST(LeasesAtStartUp, AProcessAloneOnTheRootForgetsTheLeasesOfThoseGone) {
    kxtest::TempDir dir("kxs_leases");
    const std::string root = (dir / "root").string();
    ASSERT_TRUE(kxs::store::init_repository(root, "admin", "pw-123456"));
    auto repo = kxs::store::open_repository(root);
    ASSERT_TRUE(repo) << repo.error();
    auto plant = [&](const std::string& owner) {
        auto tx = *repo->meta->write();
        // The planted lease expires an hour ahead, so within the test only join_serving_root can
        // remove it.
        const Lease lease{LeaseKind::Have, "1", owner, 1, kxlib::platform::now_ms() + 3'600'000};
        ASSERT_TRUE(*kxs::store::take_exclusive_lease(*tx, lease, 0));
        ASSERT_TRUE(tx->commit());
    };
    auto holders = [&] {
        auto tx = *repo->meta->read();
        return kxs::store::live_leases(*tx, LeaseKind::Have, "1", kxlib::platform::now_ms())->size();
    };
    plant("killed");
    auto first = kxs::join_serving_root(*repo);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(holders(), 0u);

    plant("the first server");
    // first is still in scope, so this join finds the root already served and leaves the lease of
    // "the first server" in place.
    auto second = kxs::join_serving_root(*repo);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(holders(), 1u);
}

}  // namespace
