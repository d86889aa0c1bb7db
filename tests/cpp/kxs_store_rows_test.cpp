// Rows read into declared records, and the batched statements of the data
// layer, against a real SQLite metadata file.
#include <gtest/gtest.h>

#include "support/temp_dir.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kxs/store/depot_kinds.h"
#include "kxs/store/meta_store.h"
#include "kxs/store/row_record.h"

namespace {

using kxs::store::ChangeStatus;
using kxs::store::FileAction;

// Holds one field of each kind the record layer maps: an integer, text, nullable text through
// std::optional, two enums and a bool.
struct Sample {
    std::int64_t id = 0;
    std::string name;
    std::optional<std::string> digest;
    FileAction action = FileAction::Add;
    ChangeStatus status = ChangeStatus::Pending;
    bool flag = false;
};
// Values are bound and read back by position, so this field order must match the column order of
// every SELECT and INSERT on the sample table below.
KX_RECORD(Sample, id, name, digest, action, status, flag)

class StoreRows : public ::testing::Test {
protected:
    // Each test gets a fresh meta.db in its own temporary folder and one write transaction that
    // lasts the whole test and is never committed.
    void SetUp() override {
        auto meta = kxs::store::open_sqlite_meta_store((dir_ / "meta.db").string(), true);
        ASSERT_TRUE(meta) << meta.error();
        meta_ = std::move(*meta);
        auto tx = meta_->write();
        ASSERT_TRUE(tx);
        tx_ = std::move(*tx);
        // The sample table's columns follow the field order of Sample; action is TEXT and status
        // is INTEGER, matching how the two enums are stored.
        ASSERT_TRUE(tx_->exec("CREATE TABLE sample (id INTEGER PRIMARY KEY, name TEXT NOT NULL, digest TEXT,"
                              " action TEXT NOT NULL, status INTEGER NOT NULL, flag INTEGER NOT NULL)"));
    }

    // Reads every row ordered by id. On failure it records a test failure and returns an empty
    // vector, so size checks that follow still run.
    std::vector<Sample> all() {
        auto rows = kxs::store::select_all<Sample>(*tx_, "SELECT id, name, digest, action, status, flag FROM sample "
                                                         "ORDER BY id");
        EXPECT_TRUE(rows) << rows.error();
        return rows ? *rows : std::vector<Sample>{};
    }

    // dir_ is declared first, so it is destroyed last, after tx_ and then meta_ have released
    // meta.db.
    kxtest::TempDir dir_{"kxs_store_rows"};
    std::unique_ptr<kxs::store::MetaStore> meta_;
    std::unique_ptr<kxs::store::Tx> tx_;
};

TEST_F(StoreRows, RecordsGoInAndComeBackByDeclarationOrder) {
    std::vector<Sample> written{{1, "a", std::nullopt, FileAction::Delete, ChangeStatus::Submitted, true},
                                {2, "b", "d1", FileAction::Edit, ChangeStatus::Pending, false}};
    // insert_records is given the statement only up to VALUES and appends the value tuples for the
    // records itself.
    ASSERT_TRUE(kxs::store::insert_records(*tx_, "INSERT INTO sample (id, name, digest, action, status, flag) VALUES",
                                           written));
    std::vector<Sample> read = all();
    ASSERT_EQ(read.size(), 2u);
    // An empty optional is written as SQL NULL and reads back as std::nullopt.
    EXPECT_EQ(read[0].digest, std::nullopt);
    EXPECT_EQ(read[0].action, FileAction::Delete);
    EXPECT_EQ(read[0].status, ChangeStatus::Submitted);
    EXPECT_TRUE(read[0].flag);
    EXPECT_EQ(read[1].digest, "d1");
    EXPECT_EQ(read[1].action, FileAction::Edit);
    // Actions are stored by their names, statuses by their numbers.
    auto raw = tx_->query("SELECT action, status FROM sample ORDER BY id");
    ASSERT_TRUE(raw);
    // Delete is stored as the text "delete" and Submitted as the integer 1.
    EXPECT_EQ((*raw)[0].text(0), "delete");
    EXPECT_EQ((*raw)[0].integer(1), 1);
}

TEST_F(StoreRows, AnUnknownActionOrAWrongColumnCountFails) {
    // This row is written around the record layer with an action name that no FileAction value
    // has, so the read must fail rather than guess.
    ASSERT_TRUE(tx_->exec("INSERT INTO sample VALUES (1, 'a', NULL, 'move', 0, 0)"));
    auto unknown = kxs::store::select_all<Sample>(*tx_, "SELECT id, name, digest, action, status, flag FROM sample");
    ASSERT_FALSE(unknown);
    EXPECT_NE(unknown.error().find("unknown value `move`"), std::string::npos);
    // select_one checks the column count against the record: two columns are selected for six
    // fields, and the error names both numbers.
    auto short_row = kxs::store::select_one<Sample>(*tx_, "SELECT id, name FROM sample");
    ASSERT_FALSE(short_row);
    EXPECT_NE(short_row.error().find("2 columns read, 6 expected"), std::string::npos);
}

TEST_F(StoreRows, BatchesCoverEveryRowAcrossTheirBoundaries) {
    // The three counts test each batch edge: one under a full batch, exactly one batch, and two
    // full batches plus a single row, which needs a third batch.
    for (std::size_t count : {kxs::store::batch_rows - 1, kxs::store::batch_rows, 2 * kxs::store::batch_rows + 1}) {
        ASSERT_TRUE(tx_->exec("DELETE FROM sample"));
        std::vector<Sample> rows;
        std::vector<std::int64_t> ids;
        for (std::size_t i = 0; i < count; ++i) {
            auto id = static_cast<std::int64_t>(i + 1);
            rows.push_back({id, "n" + std::to_string(i), std::nullopt, FileAction::Add, ChangeStatus::Pending, false});
            ids.push_back(id);
        }
        ASSERT_TRUE(kxs::store::insert_records(
            *tx_, "INSERT INTO sample (id, name, digest, action, status, flag) VALUES", rows));
        ASSERT_EQ(all().size(), count);
        // The {ids} placeholder stands for the id list and the leading parameter binds flag = 1.
        // If any batch were dropped, fewer rows than count would be flagged.
        ASSERT_TRUE(kxs::store::exec_for_ids(*tx_, "UPDATE sample SET flag = ? WHERE id IN {ids}", {std::int64_t{1}},
                                             ids));
        auto flagged = tx_->query_one("SELECT COUNT(*) FROM sample WHERE flag = 1");
        ASSERT_TRUE(flagged && *flagged);
        // Each round starts from an empty table, so the flagged count must equal count exactly.
        EXPECT_EQ((*flagged)->integer(0), static_cast<std::int64_t>(count)) << count;
    }
}

}  // namespace
