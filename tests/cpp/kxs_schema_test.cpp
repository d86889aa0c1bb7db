/*
 * Checks the store's schema migrations and the upgrade of an old root. The step list must be
 * numbered from 1 up to schema_version. A root built from the frozen version-2 statements is
 * refused by the default open_repository until upgrade_repository runs. After the upgrade its
 * sqlite_master must equal that of a freshly initialised root, its rows must survive, and a second
 * upgrade must change nothing. make_version_two_root builds the old database and schema_of lists a
 * root's schema objects for comparison; an upgrade is also refused while a RootLock holder serves
 * the root.
 */
#include <gtest/gtest.h>

#include "support/temp_dir.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kxs/store/migrations.h"
#include "kxs/store/repository.h"
#include "kxs/store/root_lock.h"
#include "kxs/store/schema.h"

namespace {

namespace fs = std::filesystem;

// Step i (counting from 0) must carry version i + 1, so three steps carry 1, 2 and 3, and the last
// step's version must be the current schema_version.
TEST(Migrations, AreNumberedFromOneWithoutGapsUpToTheSchemaVersion) {
    auto steps = kxs::store::migrations();
    for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i].version, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(steps.back().version, kxs::store::schema_version);
}

// The statements of the frozen version-2 schema, as kxs of that version created it.
std::vector<std::string> version_two_statements() {
    // The fixture is read from the folder named by the KX_TEST_FIXTURES macro.
    std::ifstream file(fs::path(KX_TEST_FIXTURES) / "schema_v2.sql");
    std::stringstream text;
    text << file.rdbuf();
    std::vector<std::string> statements;
    std::string line;
    // Each non-empty line not starting with "--" is one whole statement, and everything from its
    // last ';' on is cut. A line with no ';' is kept whole, because rfind returns npos and
    // substr(0, npos) takes the full line.
    while (std::getline(text, line))
        if (!line.starts_with("--") && !line.empty()) statements.push_back(line.substr(0, line.rfind(';')));
    return statements;
}

// A root as kxs with schema version 2 left it: a user, a file, the name index.
void make_version_two_root(const std::string& root) {
    // The old root is built by hand, with an objects folder and a meta.db written straight through
    // the SQLite meta store, because init_repository would make the current schema instead.
    fs::create_directories(fs::path(root) / "objects");
    auto meta = kxs::store::open_sqlite_meta_store(root + "/meta.db", true);
    ASSERT_TRUE(meta) << meta.error();
    auto tx = *(*meta)->write();
    auto statements = version_two_statements();
    // Pinning the statement count makes an edited fixture stop the test here rather than quietly
    // produce a different old root.
    ASSERT_EQ(statements.size(), 24u);
    for (const std::string& s : statements) ASSERT_TRUE(tx->exec(s)) << s;
    // This meta row is the version that open_repository reports in its refusal below ("has schema
    // version 2").
    ASSERT_TRUE(tx->exec("INSERT INTO meta (key, value) VALUES ('schema_version', '2')"));
    ASSERT_TRUE(tx->exec("INSERT INTO users (name, password_hash, time) VALUES ('ann', 'x', 0)"));
    ASSERT_TRUE(tx->exec("INSERT INTO files (path, head_rev) VALUES ('//a/b.c', 0)"));
    // Both the folder and the file are indexed with their upcased forms; the count of 2 after the
    // upgrade checks that these rows were kept.
    ASSERT_TRUE(tx->exec("INSERT INTO path_names (path, upcased) VALUES ('//a', '//A'), ('//a/b.c', '//A/B.C')"));
    ASSERT_TRUE(tx->commit());
}

// Opens with the default schema check, so it succeeds only on an up-to-date root. Rows are ordered
// by name so that two roots compare equal whatever order their objects were created in; each entry
// reads "type name: sql".
std::vector<std::string> schema_of(const std::string& root) {
    auto repo = kxs::store::open_repository(root);
    EXPECT_TRUE(repo) << repo.error();
    auto tx = *repo->meta->read();
    std::vector<std::string> schema;
    auto rows = tx->query("SELECT type, name, sql FROM sqlite_master ORDER BY name");
    EXPECT_TRUE(rows) << rows.error();
    for (const kxs::store::Row& r : *rows)
        schema.push_back(r.text(0) + " " + r.text(1) + ": " + r.text(2));
    return schema;
}

TEST(SchemaUpgrade, AVersionTwoRootIsRefusedUntilUpgradedThenMatchesANewRoot) {
    kxtest::TempDir dir("kxs_schema");
    const std::string root = (dir / "old").string();
    make_version_two_root(root);

    // The default check refuses the old root, and its message names both versions and the upgrade
    // command.
    auto refused = kxs::store::open_repository(root);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), root + " has schema version 2 and this kxs needs version " +
                                   std::to_string(kxs::store::schema_version) + ": run kxs upgrade --root " + root +
                                   " first");
    // Backups take it as it is.
    EXPECT_TRUE(kxs::store::open_repository(root, kxs::store::SchemaCheck::Known));

    // The result reports the version the root had and the version it now has.
    auto upgrade = kxs::store::upgrade_repository(root);
    ASSERT_TRUE(upgrade) << upgrade.error();
    EXPECT_EQ(upgrade->from, 2);
    EXPECT_EQ(upgrade->to, kxs::store::schema_version);

    const std::string fresh = (dir / "new").string();
    ASSERT_TRUE(kxs::store::init_repository(fresh, "admin", "pw-123456"));
    // The full sql text of every table, index and other object must match, not just the names.
    EXPECT_EQ(schema_of(root), schema_of(fresh));

    auto repo = kxs::store::open_repository(root);
    ASSERT_TRUE(repo) << repo.error();
    auto tx = *repo->meta->read();
    EXPECT_EQ((*tx->query_one("SELECT name FROM users"))->text(0), "ann");
    EXPECT_EQ((*tx->query_one("SELECT COUNT(*) FROM path_names"))->integer(0), 2);
    // file_leaves has no rows in the version-2 root, so this row, leaf "b.c" for path "//a/b.c",
    // must come from the upgrade deriving it from the existing files row.
    auto leaf = *tx->query_one("SELECT leaf, path FROM file_leaves");
    ASSERT_TRUE(leaf);
    EXPECT_EQ(leaf->text(0) + " " + leaf->text(1), "b.c //a/b.c");
    // The read transaction is ended before the second upgrade, which opens the root on its own.
    tx.reset();

    // On a root that is already current, the upgrade succeeds and reports from and to both as
    // schema_version.
    auto again = kxs::store::upgrade_repository(root);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->from, kxs::store::schema_version);
    EXPECT_EQ(again->to, kxs::store::schema_version);
}

TEST(SchemaUpgrade, IsRefusedWhileARootIsServed) {
    kxtest::TempDir dir("kxs_schema");
    const std::string root = (dir / "old").string();
    make_version_two_root(root);
    // open followed by join_serving marks the root as served; the upgrade must refuse while it is
    // held and succeed on the same version-2 root once it is released.
    auto serving = kxs::store::RootLock::open(root);
    ASSERT_TRUE(serving);
    ASSERT_TRUE(serving->join_serving());
    auto upgrade = kxs::store::upgrade_repository(root);
    ASSERT_FALSE(upgrade);
    EXPECT_EQ(upgrade.error(), "cannot upgrade " + root + " while a kxs serves it or checks it: stop it first");
    ASSERT_TRUE(serving->release());
    EXPECT_TRUE(kxs::store::upgrade_repository(root));
}

}  // namespace
