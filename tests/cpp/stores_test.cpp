/*
 * Tests the two login stores, one for tickets and one for login history, each an SQLite file in
 * the kx folder under the configuration home. The fixture points XDG_CONFIG_HOME at a fresh
 * temporary folder in SetUp and restores the former value, or unsets it, in TearDown, so the open
 * calls find their files there; stores must be opened only after SetUp. tickets() and history()
 * open a store, and rows() and schema() read a table's row count and its CREATE text through the
 * store's db.
 */
#include <gtest/gtest.h>

#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

#include "kxlib/stores.h"

namespace {

namespace fs = std::filesystem;
using namespace kxlib;

class StoresTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Held in an optional so that, on restore, an unset variable is told apart from an empty
        // one.
        if (const char* old = std::getenv("XDG_CONFIG_HOME")) old_xdg_ = old;
        ::setenv("XDG_CONFIG_HOME", root_.string().c_str(), 1);
    }
    void TearDown() override {
        if (old_xdg_) ::setenv("XDG_CONFIG_HOME", old_xdg_->c_str(), 1);
        else ::unsetenv("XDG_CONFIG_HOME");
    }

    TicketStore tickets() {
        auto store = open_ticket_store();
        EXPECT_TRUE(store) << store.error();
        return std::move(*store);
    }
    HistoryStore history() {
        auto store = open_history_store();
        EXPECT_TRUE(store) << store.error();
        return std::move(*store);
    }

    // The table name is pasted into the SQL text, so only fixed table names are passed.
    static std::int64_t rows(sqlite::Database& db, const std::string& table) {
        auto stmt = db.prepare("select count(*) from " + table);
        EXPECT_TRUE(stmt && stmt->step().value_or(false));
        return stmt->column_int(0).value_or(-1);
    }
    // Returns the CREATE statement as SQLite stored it, with its original line breaks and spacing,
    // or empty text when there is no such entry.
    static std::string schema(sqlite::Database& db, const std::string& table) {
        auto stmt = db.prepare("select sql from sqlite_master where name=?1");
        EXPECT_TRUE(stmt && stmt->bind_text(1, table) && stmt->step().value_or(false));
        return stmt->column_text(0).value_or("");
    }

    kxtest::TempDir root_{"kx_stores"};
    std::optional<std::string> old_xdg_;
};

// Both stores are opened and a ticket is saved inside the block, so the stores go out of scope
// before the permission check and the reopen. Each file must carry only owner read and write
// (0600), and reopening must still find the saved row.
TEST_F(StoresTest, OpenCreatesOwnerOnlyFilesWithTheirTables) {
    {
        auto t = tickets();
        auto h = history();
        // Must match byte for byte, including the indentation inside the statement.
        EXPECT_EQ(schema(t.db, "login_ticket"),
                  "CREATE TABLE login_ticket (\n"
                  "                id      integer primary key,\n"
                  "                port    text not null,\n"
                  "                user    text not null,\n"
                  "                uid    text not null\n"
                  "            )");
        EXPECT_EQ(schema(h.db, "login_history"),
                  "CREATE TABLE login_history (\n"
                  "                id          integer primary key,\n"
                  "                port        text not null,\n"
                  "                user        text,\n"
                  "                workspace   text,\n"
                  "                is_default  i64\n"
                  "            )");
        ASSERT_TRUE(save_ticket(t, "host:1666", "ann", "T1"));
    }
    for (const char* name : {"login_ticket.db", "login_history.db"}) {
        EXPECT_EQ(fs::status(root_ / "kx" / name).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write)
            << name;
    }
    auto again = tickets();  // reopening keeps the rows
    auto row = find_ticket(again, "host:1666", "ann");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->uid, "T1");
}

// Saving twice under the same port and user keeps one row, id 1, and replaces only its uid, T1
// with T2. Variants differing by case, a leading or trailing space, or a tab each get a row of
// their own, so the table ends with 1 + 5 = 6 rows.
TEST_F(StoresTest, SaveTicketReplacesTheUidOfAnExactlyMatchingRow) {
    auto store = tickets();
    EXPECT_FALSE(find_ticket(store, "host:1666", "ann"));

    ASSERT_TRUE(save_ticket(store, "host:1666", "ann", "T1"));
    ASSERT_TRUE(save_ticket(store, "host:1666", "ann", "T2"));
    auto row = find_ticket(store, "host:1666", "ann");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->id, 1);
    EXPECT_EQ(row->port, "host:1666");
    EXPECT_EQ(row->user, "ann");
    EXPECT_EQ(row->uid, "T2");
    EXPECT_EQ(rows(store.db, "login_ticket"), 1);

    // Port and user compare byte for byte: every variant is its own entry.
    const std::pair<const char*, const char*> variants[] = {
        {"HOST:1666", "ann"}, {" host:1666", "ann"}, {"host:1666 ", "ann"}, {"host:1666", "Ann"}, {"host:1666", "ann\t"},
    };
    for (const auto& [port, user] : variants) {
        EXPECT_FALSE(find_ticket(store, port, user)) << port << "/" << user;
        // Each variant's uid is V followed by its port and user, so the final checks can tell the
        // rows apart.
        ASSERT_TRUE(save_ticket(store, port, user, std::string("V") + port + user));
    }
    EXPECT_EQ(rows(store.db, "login_ticket"), 1 + std::size(variants));
    EXPECT_EQ(find_ticket(store, "host:1666", "ann")->uid, "T2");
    EXPECT_EQ(find_ticket(store, "HOST:1666", "ann")->uid, "VHOST:1666ann");
}

// record_login adds a row only for an unseen port, user and workspace. Tracing it: ws1, ws2, ws1
// again and a port with a leading space give 3 rows. The first of them, id 1 with ws1, holds
// is_default 1, and once every row is deleted the next login becomes the default.
TEST_F(StoresTest, FirstLoginIntoAnEmptyHistoryIsTheDefault) {
    auto store = history();
    EXPECT_FALSE(find_default_login(store));
    EXPECT_EQ(count_history(store).value_or(-1), 0);

    ASSERT_TRUE(record_login(store, "host:1666", "ann", "ws1"));
    ASSERT_TRUE(record_login(store, "host:1666", "ann", "ws2"));
    ASSERT_TRUE(record_login(store, "host:1666", "ann", "ws1"));   // known: nothing changes
    ASSERT_TRUE(record_login(store, " host:1666", "ann", "ws1"));  // exact compare: a new row
    EXPECT_EQ(count_history(store).value_or(-1), 3);

    auto def = find_default_login(store);
    ASSERT_TRUE(def);
    EXPECT_EQ(def->id, 1);
    EXPECT_EQ(def->port, "host:1666");
    EXPECT_EQ(def->user, "ann");
    EXPECT_EQ(def->workspace, "ws1");
    EXPECT_EQ(def->is_default, 1);

    // With every row gone the next login becomes the default again.
    ASSERT_TRUE(store.db.exec("delete from login_history"));
    ASSERT_TRUE(record_login(store, "other:1", "bob", "ws3"));
    def = find_default_login(store);
    ASSERT_TRUE(def);
    EXPECT_EQ(def->workspace, "ws3");
    EXPECT_EQ(def->user, "bob");
}

// A NULL user in history and a blob uid in tickets must make the lookups give a falsy result
// rather than a row with empty text.
TEST_F(StoresTest, NullTextInARowMeansNoRow) {
    auto h = history();
    ASSERT_TRUE(h.db.exec("insert into login_history values (NULL, 'host:1', NULL, 'ws', 1)"));
    EXPECT_FALSE(find_default_login(h));

    auto t = tickets();
    ASSERT_TRUE(t.db.exec("insert into login_ticket values (NULL, 'host:1', 'ann', X'5431')"));
    EXPECT_FALSE(find_ticket(t, "host:1", "ann"));
}

// Plain text files of 64 lines placed where the stores live make both opens fail with SQLite's own
// message.
TEST_F(StoresTest, FileThatIsNotADatabaseFailsToOpen) {
    fs::create_directories(root_ / "kx");
    for (const char* name : {"login_ticket.db", "login_history.db"}) {
        std::ofstream out(root_ / "kx" / name);
        for (int i = 0; i < 64; ++i) out << "this is a plain text file, not a database\n";
    }
    auto t = open_ticket_store();
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), "file is not a database");
    auto h = open_history_store();
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error(), "file is not a database");
}

// Two layouts. In the first, the configuration home lies below a plain file, so the kx folder
// cannot be made and the platform error text, with its os code, comes back. In the second, a plain
// file named kx stands where the folder belongs, so SQLite's open error comes back.
TEST_F(StoresTest, UnusableStorePathFailsWithTheUnderlyingText) {
    // The configuration folder cannot be created: the layout's error.
    std::ofstream(root_ / "plain") << "x";
    ::setenv("XDG_CONFIG_HOME", (root_ / "plain" / "cfg").string().c_str(), 1);
    auto t = open_ticket_store();
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), "File exists (os error 17)");

    // A file stands where the folder belongs: SQLite cannot open the store.
    ::setenv("XDG_CONFIG_HOME", root_.string().c_str(), 1);
    std::ofstream(root_ / "kx") << "x";
    auto h = open_history_store();
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error(), "unable to open database file");
}

}  // namespace
