// The metadata store's SQLite backend and the identity-side store modules,
// on a repository made as `kxs init` makes one.
#include <gtest/gtest.h>

#include "support/temp_dir.h"

#include <algorithm>
#include <string>
#include <vector>

#include "kxs/store/groups.h"
#include "kxs/store/identity.h"
#include "kxs/store/privileges.h"
#include "kxs/store/repository.h"
#include "kxs/store/workspaces.h"
#include "kxs/store/write_scope.h"

namespace {

// Each test gets a root made as `kxs init` makes it, with the user "boss", opened as repo_. boss_
// holds that user's id, found in a write transaction that is dropped without commit.
class Store : public ::testing::Test {
protected:
    void SetUp() override {
        std::string root = (dir_ / "root").string();
        ASSERT_TRUE(kxs::store::init_repository(root, "boss", "secret-words"));
        auto repo = kxs::store::open_repository(root);
        ASSERT_TRUE(repo) << repo.error();
        repo_ = std::move(*repo);
        // The lookup's transaction is discarded when SetUp returns, which rolls back nothing since
        // it only read.
        auto tx = write();
        auto boss = kxs::store::find_user(*tx, "boss");
        ASSERT_TRUE(boss && *boss);
        boss_ = (*boss)->id;
    }

    // Each call begins a new transaction on the repository's meta store, owned by the caller.
    // Dropping it without commit rolls it back, as the first test shows.
    std::unique_ptr<kxs::store::Tx> write() {
        auto tx = repo_.meta->write();
        EXPECT_TRUE(tx) << tx.error();
        return std::move(*tx);
    }
    std::unique_ptr<kxs::store::Tx> read() {
        auto tx = repo_.meta->read();
        EXPECT_TRUE(tx) << tx.error();
        return std::move(*tx);
    }
    // Runs in its own read transaction and returns the first column of the first row, or -1 when
    // the query fails or yields no row, so a failure never looks like a count of 0.
    std::int64_t count(const std::string& sql) {
        auto row = read()->query_one(sql);
        return row && *row ? (*row)->integer(0) : -1;
    }

    // dir_ comes before repo_, so the repository is closed before the folder is removed.
    kxtest::TempDir dir_{"kxs_store"};
    kxs::store::Repository repo_;
    std::int64_t boss_ = 0;
};

TEST_F(Store, ATransactionDroppedUncommittedRollsBackAndItsConnectionServesOn) {
    // Three rounds each begin, insert and drop. If a dropped transaction were not rolled back, or
    // left its pooled connection unusable, the count or the fourth write would show it.
    for (int round = 0; round < 3; ++round) {
        auto tx = write();
        ASSERT_TRUE(tx->exec("INSERT INTO meta (key, value) VALUES ('k', 'v')"));
    }
    // None of the three uncommitted inserts may survive.
    EXPECT_EQ(count("SELECT count(*) FROM meta WHERE key = 'k'"), 0);
    auto tx = write();
    ASSERT_TRUE(tx->exec("INSERT INTO meta (key, value) VALUES ('k', 'v')"));
    ASSERT_TRUE(tx->commit());
    EXPECT_EQ(count("SELECT count(*) FROM meta WHERE key = 'k'"), 1);
}

// A write that does not wait for the disk is seen at once, and the pooled
// connection it ran on (the next one handed out) flushes fully again.
TEST_F(Store, AnUnflushedWriteIsSeenAtOnceAndLeavesItsConnectionFlushing) {
    auto synchronous = [](kxs::store::Tx& tx) {
        auto row = tx.query_one("PRAGMA synchronous");
        return row && *row ? (*row)->integer(0) : -1;
    };
    constexpr std::int64_t normal = 1, full = 2;
    // Both a committed and a dropped unflushed write are tried; only the committed key "kept" may
    // remain afterwards.
    for (bool commit : {true, false}) {
        auto tx = repo_.meta->write_unflushed(kxs::store::WriteScope::whole());
        ASSERT_TRUE(tx) << tx.error();
        EXPECT_EQ(synchronous(**tx), normal);
        ASSERT_TRUE((*tx)->exec("INSERT INTO meta (key, value) VALUES (?, 'v')", {commit ? "kept" : "dropped"}));
        if (commit) ASSERT_TRUE((*tx)->commit());
    }
    EXPECT_EQ(count("SELECT count(*) FROM meta WHERE key IN ('kept', 'dropped')"), 1);
    // After both runs, fresh write and read transactions must see FULL again, so the relaxed
    // setting does not carry over on a reused connection.
    EXPECT_EQ(synchronous(*write()), full);
    EXPECT_EQ(synchronous(*read()), full);
}

// A write transaction may keep many pages in memory; the pooled connection
// it ran on (the next one handed out) keeps SQLite's small cache again.
TEST_F(Store, AWritersLargeCacheEndsWithItsTransaction) {
    auto cache_size = [](kxs::store::Tx& tx) {
        auto row = tx.query_one("PRAGMA cache_size");
        return row && *row ? (*row)->integer(0) : 0;
    };
    const std::int64_t usual = cache_size(*repo_.meta->read().value());
    // The larger write cache must be given back whether the transaction was committed or dropped.
    for (bool commit : {true, false}) {
        auto tx = write();
        EXPECT_LT(cache_size(*tx), usual);  // negative: KiB, so larger
        ASSERT_TRUE(tx->exec("INSERT INTO meta (key, value) VALUES (?, 'v')", {commit ? "kept" : "dropped"}));
        if (commit) ASSERT_TRUE(tx->commit());
    }
    EXPECT_EQ(cache_size(*repo_.meta->read().value()), usual);
}

// The statement text is kept in one pointer so that the second and third exec calls reuse the same
// cached prepared statement.
TEST_F(Store, AFailedStatementNamesTheDatabaseAndItsCachedFormRunsAgain) {
    auto tx = write();
    const char* insert = "INSERT INTO meta (key, value) VALUES (?, 'v')";
    ASSERT_TRUE(tx->exec(insert, {std::string("twice")}));
    // The same key again breaks the uniqueness of meta's key, and the error text starts with
    // "database error:" followed by SQLite's message.
    auto again = tx->exec(insert, {std::string("twice")});
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().starts_with("database error: UNIQUE constraint failed")) << again.error();
    // The cached statement must have been reset after the failure to run again, and changes()
    // reports the single row of this last exec.
    ASSERT_TRUE(tx->exec(insert, {std::string("once")}));
    EXPECT_EQ(tx->changes(), 1);
}

// Three tickets for boss; the fifth value of each is what comes back as last_used.
TEST_F(Store, TicketsAreFoundByDigestAndANewPasswordEndsAllButTheKeptOne) {
    auto tx = write();
    for (const char* digest : {"d1", "d2", "d3"})
        ASSERT_TRUE(kxs::store::add_ticket(*tx, {digest, boss_, "h", 10, 20}));
    auto holder = kxs::store::find_ticket_holder(*tx, "d2");
    ASSERT_TRUE(holder && *holder);
    EXPECT_EQ((*holder)->user_name, "boss");
    // The user made by init_repository reads back as a super user through the ticket lookup.
    EXPECT_TRUE((*holder)->super_user);
    EXPECT_EQ((*holder)->last_used, 20);
    // With a digest to keep, delete_user_tickets removes every other ticket of the user (d1 and
    // d3) and leaves d2; without one (below) it removes them all.
    ASSERT_TRUE(kxs::store::delete_user_tickets(*tx, boss_, "d2"));
    EXPECT_FALSE(kxs::store::find_ticket_holder(*tx, "d1").value());
    EXPECT_TRUE(kxs::store::find_ticket_holder(*tx, "d2").value());
    ASSERT_TRUE(kxs::store::delete_user_tickets(*tx, boss_));
    EXPECT_FALSE(kxs::store::find_ticket_holder(*tx, "d2").value());
}

TEST_F(Store, FailedLoginsAreCountedAndCleared) {
    auto tx = write();
    // The failure count and the lock time are stored as given, and clearing resets both to 0. They
    // are read back once by id and once by name.
    ASSERT_TRUE(kxs::store::record_login_failures(*tx, boss_, 3, 12345));
    auto user = kxs::store::find_user_by_id(*tx, boss_).value();
    EXPECT_EQ(user->failed_logins, 3);
    EXPECT_EQ(user->locked_ms, 12345);
    ASSERT_TRUE(kxs::store::clear_login_failures(*tx, boss_));
    user = kxs::store::find_user(*tx, "boss").value();
    EXPECT_EQ(user->failed_logins, 0);
    EXPECT_EQ(user->locked_ms, 0);
}

// Levels 9 and -2 lie outside the Level values. group_grants maps them to the nearest one: above
// the top reads as Admin and below the bottom reads as NoAccess.
TEST_F(Store, ALevelOutsideTheKnownOnesReadsAsTheNearest) {
    auto tx = write();
    auto admin = kxs::store::find_group(*tx, "admin").value();
    ASSERT_TRUE(admin);
    for (auto [path, stored] : {std::pair{"//high", 9}, std::pair{"//low", -2}})
        ASSERT_TRUE(tx->exec("INSERT INTO privileges (group_id, path, level, time) VALUES (?, ?, ?, 0)",
                             {admin->id, std::string(path), std::int64_t{stored}}));
    // Three grants: the two inserted here and the one admin already had from init, which also
    // reads as Admin.
    auto grants = kxs::store::group_grants(*tx, admin->id).value();
    ASSERT_EQ(grants.size(), 3u);
    for (const kxs::store::Grant& g : grants) {
        if (g.path == "//low") EXPECT_EQ(g.level, kxs::store::Level::NoAccess);
        else EXPECT_EQ(g.level, kxs::store::Level::Admin) << g.path;
    }
    // list_privileges joins each grant with its group's name and comment; the first grant belongs
    // to admin, whose comment is "administrators".
    auto listed = kxs::store::list_privileges(*tx).value();
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed.front().group_name, "admin");
    EXPECT_EQ(listed.front().comment, "administrators");
}

TEST_F(Store, GroupLinksReadBothWaysAndNamesComeSorted) {
    auto tx = write();
    std::int64_t a = kxs::store::add_group(*tx, {.name = "zeta"}).value();
    std::int64_t b = kxs::store::add_group(*tx, {.name = "alpha"}).value();
    std::int64_t c = kxs::store::add_group(*tx, {.name = "child"}).value();
    // c becomes a member of both a and b. Parent names come sorted by name (alpha before zeta),
    // whatever order the ids were given in.
    ASSERT_TRUE(kxs::store::set_parent_groups(*tx, c, {a, b}));
    EXPECT_EQ(kxs::store::parent_group_names(*tx, c).value(), (std::vector<std::string>{"alpha", "zeta"}));
    // The same link, read from the parent's side, lists c as the only member of a.
    EXPECT_EQ(kxs::store::member_group_ids(*tx, a).value(), (std::vector<std::int64_t>{c}));
    ASSERT_TRUE(kxs::store::set_user_groups(*tx, boss_, {a, c}));
    EXPECT_EQ(kxs::store::user_group_names(*tx, boss_).value(), (std::vector<std::string>{"child", "zeta"}));
    // Deleting a also removes its links, leaving alpha as c's only parent.
    ASSERT_TRUE(kxs::store::delete_group(*tx, a));
    EXPECT_EQ(kxs::store::parent_group_names(*tx, c).value(), (std::vector<std::string>{"alpha"}));
}

TEST_F(Store, RenamingAWorkspaceRenamesItsPendingListsNotItsSubmittedChanges) {
    auto tx = write();
    // The workspace is made locked and owned by boss; find_workspace_row fills item.user with the
    // owner's name.
    ASSERT_TRUE(kxs::store::add_workspace(*tx, {.name = "ws", .root = "/r", .mapping = "//a/... //ws/a/...",
                                         .lock = kxs::store::WorkspaceLock::Locked, .owner_id = boss_}));
    auto ws = kxs::store::find_workspace_row(*tx, "ws").value();
    ASSERT_TRUE(ws);
    EXPECT_TRUE(ws->locked());
    EXPECT_EQ(ws->item.user, "boss");
    // Two changes reference ws, with status 0 and status 1. The rename must rewrite workspace_name
    // only on the status 0 row, and the status 1 row keeps "ws".
    for (int status : {0, 1})
        ASSERT_TRUE(tx->exec("INSERT INTO changes (status, user_id, workspace_id, workspace_name, time) "
                             "VALUES (?, ?, ?, 'ws', 0)",
                             {std::int64_t{status}, boss_, ws->item.id}));
    // Only name and lock are given here, so the update also unlocks the workspace.
    ASSERT_TRUE(kxs::store::update_workspace(*tx, ws->item.id,
                                             {.name = "renamed", .lock = kxs::store::WorkspaceLock::Unlocked}));
    ASSERT_TRUE(tx->commit());
    EXPECT_EQ(count("SELECT count(*) FROM changes WHERE status = 0 AND workspace_name = 'renamed'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM changes WHERE status = 1 AND workspace_name = 'ws'"), 1);
    auto rtx = read();
    auto listed = kxs::store::list_workspaces(*rtx, kxs::store::Order::Descending, 10, 0).value();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed.front().item.name, "renamed");
    EXPECT_FALSE(listed.front().locked());
    // user_references counts the one workspace and both changes that refer to boss.
    EXPECT_EQ(kxs::store::user_references(*rtx, boss_).value().workspaces, 1);
    EXPECT_EQ(kxs::store::user_references(*rtx, boss_).value().changes, 2);
}

}  // namespace

// Keys come sorted, each once, in whatever order they were named.
TEST(WriteScope, KeysComeSortedAndEachOnce) {
    using kxs::store::WriteScope;
    // A narrow scope starts empty. keys() returns each key once, sorted: the lease first, then
    // workspace 3, then files 2 and 9, so the seven calls collapse to four keys.
    WriteScope scope = WriteScope::narrow();
    scope.file(9).workspace(3).file(2).file(9).lease("pin", "d1").file(2).workspace(3);
    auto keys = scope.keys();
    std::vector<WriteScope::Key> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(keys, sorted);
    // Duplicates of file 9, file 2 and workspace 3 are merged, leaving lease, workspace 3, file 2
    // and file 9.
    ASSERT_EQ(keys.size(), 4u);
    EXPECT_EQ(keys[0].kind, WriteScope::Kind::Lease);
    EXPECT_EQ(keys[1].kind, WriteScope::Kind::Workspace);
    EXPECT_EQ(keys[2].value, 2);
    EXPECT_EQ(keys[3].value, 9);
    // keys() is worked out again on each call, so file 1 lands in its sorted place ahead of file
    // 2.
    scope.file(1);  // named after the keys were read
    EXPECT_EQ(scope.keys().size(), 5u);
    EXPECT_EQ(scope.keys()[2].value, 1);
}
