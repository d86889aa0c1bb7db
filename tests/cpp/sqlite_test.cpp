/*
 * Tests the kxlib SQLite wrapper on a WAL database in a fresh temporary folder. It covers the
 * statement cache, which lends prepared statements and takes them back reset; transactions that
 * roll back when dropped uncommitted; busy timeouts between two connections; and copying one
 * database into another. The Sqlite fixture opens db_ on t.db and creates table t in SetUp. open()
 * can be called again to get a second connection to the same file, and rows() counts t through any
 * connection.
 */
#include <gtest/gtest.h>

#include "support/temp_dir.h"

#include <chrono>
#include <string>
#include <thread>

#include "kxlib/sqlite.h"

namespace {

using kxlib::sqlite::Begin;
using kxlib::sqlite::Database;
using kxlib::sqlite::Transaction;

class Sqlite : public ::testing::Test {
protected:
    Database open() {
        auto db = Database::open((dir_ / "t.db").string(), Database::default_flags());
        EXPECT_TRUE(db) << db.error();
        return std::move(*db);
    }
    // Runs before each test, so every test starts with an empty table t.
    void SetUp() override {
        db_ = open();
        ASSERT_TRUE(db_.exec("PRAGMA journal_mode=WAL; CREATE TABLE t (v INTEGER)"));
    }
    // Counts the rows of t through the given connection, or returns -1 when the count cannot be
    // read.
    std::int64_t rows(Database& db) {
        auto stmt = db.prepare("SELECT count(*) FROM t");
        EXPECT_TRUE(stmt && stmt->step().value_or(false));
        return stmt->column_int(0).value_or(-1);
    }

    kxtest::TempDir dir_{"kx_sqlite"};
    Database db_;
};

// The same insert text fetched three times leaves one cached statement. A select left on its first
// row when its handle goes out of scope comes back reset and unbound, so stepping it yields one
// row whose column is NULL rather than "x".
TEST_F(Sqlite, ACachedStatementIsPreparedOnceAndComesBackResetAndUnbound) {
    for (std::int64_t v : {1, 2, 3}) {
        auto insert = db_.cached("INSERT INTO t (v) VALUES (?)");
        ASSERT_TRUE(insert) << insert.error();
        ASSERT_TRUE((*insert)->bind_int(1, v));
        // A false step means the statement ran to completion without a row, as an insert does.
        ASSERT_FALSE((*insert)->step().value());
    }
    EXPECT_EQ(db_.cached_count(), 1u);
    {
        auto select = db_.cached("SELECT ?");
        ASSERT_TRUE((*select)->bind_text(1, "x"));
        ASSERT_TRUE((*select)->step().value());  // left on its first row
    }
    auto again = db_.cached("SELECT ?");
    ASSERT_TRUE((*again)->step().value());  // from the start, with the parameter cleared
    EXPECT_EQ((*again)->column_type(0), kxlib::sqlite::ColumnType::Null);
    EXPECT_EQ(db_.cached_count(), 2u);
    EXPECT_EQ(rows(db_), 3);
}

// While outer is lent and mid-result, asking for the same text yields a separate statement that
// starts from row 1, and outer then goes on to row 2. Afterwards only one statement remains
// cached.
TEST_F(Sqlite, AStatementInUseIsNotLentTwice) {
    auto outer = db_.cached("SELECT 1 UNION ALL SELECT 2");
    ASSERT_TRUE((*outer)->step().value());
    {
        auto inner = db_.cached("SELECT 1 UNION ALL SELECT 2");
        ASSERT_TRUE(inner);
        ASSERT_TRUE((*inner)->step().value());
        EXPECT_EQ((*inner)->column_int(0).value(), 1);
    }
    ASSERT_TRUE((*outer)->step().value());
    EXPECT_EQ((*outer)->column_int(0).value(), 2);
    EXPECT_EQ(db_.cached_count(), 1u);
}

// 300 distinct texts overflow the cache; the count stays between 1 and 128.
TEST_F(Sqlite, TheCacheKeepsABoundedNumberOfStatements) {
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(db_.cached("SELECT " + std::to_string(i)));
    EXPECT_LE(db_.cached_count(), 128u);
    EXPECT_GT(db_.cached_count(), 0u);
}

// Dropping an Immediate transaction without commit undoes its insert, leaving 0 rows. A committed
// Deferred one keeps it, and the transaction then reports itself closed.
TEST_F(Sqlite, ATransactionDroppedUncommittedRollsBack) {
    {
        auto tx = Transaction::begin(db_, Begin::Immediate);
        ASSERT_TRUE(tx) << tx.error();
        ASSERT_TRUE(db_.exec("INSERT INTO t VALUES (1)"));
    }
    EXPECT_EQ(rows(db_), 0);
    auto tx = Transaction::begin(db_, Begin::Deferred);
    ASSERT_TRUE(db_.exec("INSERT INTO t VALUES (1)"));
    ASSERT_TRUE(tx->commit());
    EXPECT_FALSE(tx->is_open());
    EXPECT_EQ(rows(db_), 1);
}

// With a 50 ms timeout, the second connection's Immediate begin fails with text mentioning locked
// while db_ holds its transaction. With a 60 s timeout, a thread commits the held one after 100 ms
// and the waiting begin succeeds. join comes before the checks.
TEST_F(Sqlite, AWriterWaitsForTheLockUpToItsBusyTimeout) {
    Database other = open();
    auto held = Transaction::begin(db_, Begin::Immediate);
    ASSERT_TRUE(held);

    ASSERT_TRUE(other.set_busy_timeout(50));
    auto refused = Transaction::begin(other, Begin::Immediate);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("locked"), std::string::npos) << refused.error();

    // Released while the other waits: it gets the lock.
    ASSERT_TRUE(other.set_busy_timeout(60'000));
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(held->commit());
    });
    auto waited = Transaction::begin(other, Begin::Immediate);
    release.join();
    ASSERT_TRUE(waited) << waited.error();
    ASSERT_TRUE(waited->commit());
}

// Copies db_'s committed row into a new file opened with create_flags, bounded by 1000 ms. The
// call reports more than zero pages, and the copy then answers queries itself and can be closed.
TEST_F(Sqlite, ACopyHoldsTheCommittedPagesAndCloses) {
    ASSERT_TRUE(db_.exec("INSERT INTO t VALUES (7)"));
    auto copy = Database::open((dir_ / "copy.db").string(), Database::create_flags());
    ASSERT_TRUE(copy);
    auto pages = db_.copy_into(*copy, std::chrono::milliseconds(1000));
    ASSERT_TRUE(pages) << pages.error();
    EXPECT_GT(*pages, 0);
    EXPECT_EQ(rows(*copy), 1);
    ASSERT_TRUE(copy->close());
    EXPECT_FALSE(copy->is_open());
}

}  // namespace
