// Names a new depot file may take: the Windows rules for one name, and the
// names already in the depot, found through the name index.
#include <gtest/gtest.h>

#include "support/temp_dir.h"

#include <memory>
#include <optional>
#include <string>

#include "kxlib/name_case.h"
#include "kxs/depot/opened_files.h"
#include "kxs/depot/path_names.h"
#include "kxs/depot/selection.h"
#include "kxs/store/files.h"
#include "kxs/store/meta_store.h"
#include "kxs/store/name_index.h"
#include "kxs/store/repository.h"
#include "kxs/store/schema.h"

namespace {

// upcase_name maps one character to one upper-case character, though the byte count can change:
// the two-byte long s becomes the one-byte S. Characters with no single upper-case character,
// bytes that are not UTF-8, and overlong forms pass through unchanged.
TEST(UpcaseName, OneCharacterForOneAsFileSystemsCompare) {
    const std::vector<std::pair<std::string, std::string>> table{
        {"secret.txt", "SECRET.TXT"},
        {"Secret", "SECRET"},
        {"caf\xC3\xA9", "CAF\xC3\x89"},                    // é -> É
        {"\xD1\x8F", "\xD0\xAF"},                          // я -> Я
        {"\xCF\x83\xCF\x82", "\xCE\xA3\xCE\xA3"},          // σς -> ΣΣ
        {"stra\xC3\x9F" "e", "STRA\xC3\x9F" "E"},          // ß has no one-character upper case
        {"\xC5\xBF", "S"},                                 // long s
        {"\xC4\xB1", "I"},                                 // dotless i
        {"\xC7\x86", "\xC7\x84"},                          // dž -> DŽ
        {"\xE1\xBE\x80", "\xE1\xBE\x88"},                  // ᾀ -> ᾈ (its title case)
        {"\xEF\xBD\x81", "\xEF\xBC\xA1"},                  // fullwidth a -> A
        {"\xF0\x90\x90\xA8", "\xF0\x90\x90\x80"},          // Deseret, beyond the BMP
        {"a\xFF" "b\xC3", "A\xFF" "B\xC3"},                // bytes that are not UTF-8 stay
        {"\xE0\x80\xAF" "x", "\xE0\x80\xAF" "X"},          // nor does an overlong form change
        {"", ""},
    };
    for (const auto& [name, upper] : table) EXPECT_EQ(kxlib::upcase_name(name), upper) << name;
}

// One row of the Windows name table: a single path component, and the exact refusal text expected
// for it.
struct NameCase {
    const char* name;
    const char* problem;  // "" when Windows keeps the name
};

class WindowsNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(WindowsNames, RefusedWithTheReason) {
    auto problem = kxs::depot::windows_name_problem(GetParam().name);
    // An empty expected text means the name must pass; value_or prints any unexpected refusal so
    // the failure shows it.
    if (std::string(GetParam().problem).empty()) {
        EXPECT_FALSE(problem) << GetParam().name << ": " << problem.value_or("");
    } else {
        ASSERT_TRUE(problem) << GetParam().name;
        EXPECT_EQ(*problem, GetParam().problem);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, WindowsNames,
    ::testing::Values(
        NameCase{"secret", ""}, NameCase{".hidden", ""}, NameCase{"a.b.c", ""}, NameCase{" lead", ""},
        NameCase{"connect", ""}, NameCase{"con2", ""}, NameCase{"com10", ""}, NameCase{"lpt", ""},
        NameCase{"nul_x.txt", ""}, NameCase{"caf\xC3\xA9", ""}, NameCase{"a\x7F" "b", ""},
        NameCase{"secret.", "\"secret.\" ends in a dot, which Windows drops from a name"},
        NameCase{"secret ", "\"secret \" ends in a space, which Windows drops from a name"},
        NameCase{"a<b", "\"a<b\" holds \"<\", which Windows does not allow in a name"},
        NameCase{"a>b", "\"a>b\" holds \">\", which Windows does not allow in a name"},
        NameCase{"c:d", "\"c:d\" holds \":\", which Windows does not allow in a name"},
        NameCase{"say\"hi\"", "\"say\"hi\"\" holds \"\"\", which Windows does not allow in a name"},
        NameCase{"a|b", "\"a|b\" holds \"|\", which Windows does not allow in a name"},
        NameCase{"what?", "\"what?\" holds \"?\", which Windows does not allow in a name"},
        NameCase{"*.c", "\"*.c\" holds \"*\", which Windows does not allow in a name"},
        NameCase{"a\\b", "\"a\\b\" holds \"\\\", which Windows does not allow in a name"},
        NameCase{"tab\there",
                 "\"tab\there\" holds a control character (U+0009), which Windows does not allow in a name"},
        NameCase{"CON", "\"CON\" is the device CON on Windows"},
        NameCase{"nul.txt", "\"nul.txt\" is the device NUL on Windows"},
        NameCase{"Aux.tar.gz", "\"Aux.tar.gz\" is the device AUX on Windows"},
        NameCase{"prn .log", "\"prn .log\" is the device PRN on Windows"},
        NameCase{"com1", "\"com1\" is the device COM1 on Windows"},
        NameCase{"LPT9.c", "\"LPT9.c\" is the device LPT9 on Windows"},
        NameCase{"com\xC2\xB9", "\"com\xC2\xB9\" is the device COM\xC2\xB9 on Windows"},
        NameCase{"conout$", "\"conout$\" is the device CONOUT$ on Windows"}));

// A depot in a fresh meta.db: files with their head revisions, indexed as the commands index them.
class DepotNames : public ::testing::Test {
protected:
    // Each test gets a fresh meta.db in its own temporary directory, holding one user, one
    // workspace and one change. All of it sits in a single write transaction that the fixture
    // never commits, so every test reads and writes through tx_.
    void SetUp() override {
        auto store = kxs::store::open_sqlite_meta_store((dir_ / "meta.db").string(), true);
        ASSERT_TRUE(store) << store.error();
        meta_ = std::move(*store);
        tx_ = std::move(*meta_->write());
        ASSERT_TRUE(kxs::store::create_schema(*tx_));
        // These are the user, workspace and change ids that the revision and opened rows added
        // later refer to.
        user_ = *tx_->insert("INSERT INTO users (name, password_hash, time) VALUES ('ann', 'x', 0) RETURNING id");
        workspace_ = *tx_->insert(
            "INSERT INTO workspaces (name, root, mapping, owner_id, time) VALUES ('w', '/w', '', ?, 0) RETURNING id",
            {user_});
        change_ = *tx_->insert("INSERT INTO changes (status, user_id, time) VALUES (1, ?, 0) RETURNING id", {user_});
    }

    // A file whose head revision is `action` ("add", "edit", "delete"), or none for "".
    std::int64_t file(const std::string& path, const std::string& action = "add") {
        // With true, find_file creates the file row when it is missing. The later refusals depend
        // on it also indexing the path's names, as the commands do.
        auto row = kxs::depot::find_file(*tx_, path, true);
        EXPECT_TRUE(row && *row) << path;
        // An empty action leaves the file without a revision, like a file opened for add and never
        // submitted.
        if (!action.empty()) {
            EXPECT_TRUE(tx_->exec("INSERT INTO revisions (file_id, rev, change_id, action, time, user_id) "
                                  "VALUES (?, 1, ?, ?, 0, ?)",
                                  {(*row)->id, change_, action, user_}));
            // head_rev is pointed at the revision just inserted, which is what gives the file its
            // head action.
            EXPECT_TRUE(tx_->exec("UPDATE files SET head_rev = 1 WHERE id = ?", {(*row)->id}));
        }
        return (*row)->id;
    }
    // Records the file as opened in the fixture's workspace and change; this is what brings a
    // deleted file's names back into play.
    void open(std::int64_t file_id, const std::string& action) {
        EXPECT_TRUE(tx_->exec("INSERT INTO opened (workspace_id, file_id, change_id, action, user_id) "
                              "VALUES (?, ?, ?, ?, ?)",
                              {workspace_, file_id, change_, action, user_}));
    }
    // A new NewFileNames for each call, so no check sees state from an earlier one. An empty
    // string means the path may be added.
    std::string refusal(const std::string& path) {
        kxs::depot::NewFileNames names(*tx_);
        auto r = names.refusal(path);
        EXPECT_TRUE(r) << r.error();
        return r->value_or("");
    }

    // Declared before meta_ and tx_, so the transaction and the store are destroyed before the
    // directory that holds meta.db.
    kxtest::TempDir dir_{"kxs_names"};
    std::unique_ptr<kxs::store::MetaStore> meta_;
    std::unique_ptr<kxs::store::Tx> tx_;
    std::int64_t user_ = 0, workspace_ = 0, change_ = 0;
};

// A name clashes only with another spelling in the same parent folder. The folder secret blocks
// SECRET and Secret, Readme.md blocks README.md, and depot at the root blocks Depot. The existing
// spelling itself, a longer name, and the same name under another folder all pass.
TEST_F(DepotNames, AnotherLetterCaseOfAFolderOrFileIsRefused) {
    file("//depot/rw/secret/x.txt");
    file("//depot/rw/Readme.md");
    const std::string folder_alias = " differs only in letter case from a name already in //depot/rw/; "
                                     "on Windows the two are one name.";
    EXPECT_EQ(refusal("//depot/rw/SECRET/x.txt"), "//depot/rw/SECRET/x.txt -- \"SECRET\"" + folder_alias);
    EXPECT_EQ(refusal("//depot/rw/Secret/y.txt"), "//depot/rw/Secret/y.txt -- \"Secret\"" + folder_alias);
    EXPECT_EQ(refusal("//depot/rw/README.md"), "//depot/rw/README.md -- \"README.md\"" + folder_alias);
    EXPECT_EQ(refusal("//Depot/new.txt"),
              "//Depot/new.txt -- \"Depot\" differs only in letter case from a name already in //; "
              "on Windows the two are one name.");
    // The Windows rules apply to each component of the path, and here their text ends with a full
    // stop after the path.
    EXPECT_EQ(refusal("//depot/rw/secret./x.txt"),
              "//depot/rw/secret./x.txt -- \"secret.\" ends in a dot, which Windows drops from a name.");
    EXPECT_EQ(refusal("//depot/rw/secret/new.txt"), "");
    EXPECT_EQ(refusal("//depot/rw/secretive/x.txt"), "");
    EXPECT_EQ(refusal("//depot/other/SECRET/x.txt"), "");  // another place
}

// A file deleted at head leaves no name behind, so README, GONE and a file called gone all pass.
// That holds until Readme is opened for add again.
TEST_F(DepotNames, FilesDeletedAtHeadCountOnlyWhileOpened) {
    std::int64_t old = file("//p/Readme", "delete");
    file("//p/gone/a.c", "delete");
    EXPECT_EQ(refusal("//p/README"), "");
    EXPECT_EQ(refusal("//p/GONE/a.c"), "");
    EXPECT_EQ(refusal("//p/gone"), "");  // a file where a deleted folder was
    open(old, "add");                    // someone adds it again
    EXPECT_NE(refusal("//p/README"), "");
    // Opened for add and never submitted counts too.
    file("//p/fresh/new.c", "");
    EXPECT_NE(refusal("//p/Fresh/x.c"), "");
}

// One path cannot be both a file and a folder, and the refusal names the existing path. A sibling
// file under the folder still passes.
TEST_F(DepotNames, AFileCannotBeAFolderNorAFolderAFile) {
    file("//p/build");
    file("//p/src/main.c");
    EXPECT_EQ(refusal("//p/build/out.o"),
              "//p/build/out.o -- //p/build is a file in the depot; a folder cannot take its name.");
    EXPECT_EQ(refusal("//p/src"), "//p/src -- //p/src is a folder in the depot; a file cannot take its name.");
    EXPECT_EQ(refusal("//p/src/other.c"), "");
}

// A single NewFileNames used across several checks sees rows added between them. Once X/1.c is
// added, X/2.c passes and x/3.c is refused against the new X.
TEST_F(DepotNames, AFileAddedInTheSameCheckCountsForTheNext) {
    kxs::depot::NewFileNames names(*tx_);
    EXPECT_EQ(names.refusal("//n/X/1.c")->value_or(""), "");
    file("//n/X/1.c", "");  // the caller adds what passed
    EXPECT_EQ(names.refusal("//n/X/2.c")->value_or(""), "");
    EXPECT_NE(names.refusal("//n/x/3.c")->value_or(""), "");
}

// The index is kept up to date by explicit calls. After a.c's row is deleted, unindex_names
// removes that file's entries, while //q/dir stays because b.c still uses it.
TEST_F(DepotNames, TheIndexForgetsNamesNoFileUsesAnyMore) {
    std::int64_t a = file("//q/dir/a.c", "");
    file("//q/dir/b.c", "");
    ASSERT_TRUE(tx_->exec("DELETE FROM files WHERE id = ?", {a}));
    ASSERT_TRUE(kxs::store::unindex_names(*tx_, "//q/dir/a.c"));
    // other_spellings returns the stored spellings that match a path apart from letter case. DIR
    // finds dir, while A.c finds nothing once a.c is gone.
    EXPECT_EQ(*kxs::store::other_spellings(*tx_, "//q/DIR"), std::vector<std::string>{"//q/dir"});
    EXPECT_TRUE(kxs::store::other_spellings(*tx_, "//q/dir/A.c")->empty());
    // Counts the file_leaves rows under //q/, one for each indexed file.
    auto leaves = [&] { return (*tx_->query_one("SELECT COUNT(*) FROM file_leaves WHERE path LIKE '//q/%'"))->integer(0); };
    EXPECT_EQ(leaves(), 1);
    // The last file of a folder takes the folder's names with it (drop_file_if_unused).
    auto b = kxs::depot::find_file(*tx_, "//q/dir/b.c", false);
    ASSERT_TRUE(b && *b);
    // b.c is the last file, so dropping it removes its leaf along with //q/dir and //q from the
    // index.
    ASSERT_TRUE(kxs::store::drop_file_if_unused(*tx_, (*b)->id));
    EXPECT_TRUE(kxs::store::other_spellings(*tx_, "//q/DIR")->empty());
    EXPECT_TRUE(kxs::store::other_spellings(*tx_, "//Q")->empty());
    EXPECT_EQ(leaves(), 0);
}

// Turns a fresh repository back into a first-version root. It drops the index tables, leases and
// two digest indexes, adds files directly, and sets schema_version to 1. The upgrade must then
// rebuild the index from the files table alone.
TEST(NameIndexUpgrade, ARootOfTheFirstSchemaIsIndexedWhenUpgraded) {
    kxtest::TempDir dir("kxs_upgrade");
    std::string root = (dir / "root").string();
    ASSERT_TRUE(kxs::store::init_repository(root, "admin", "pw-123456"));
    {
        // What a first-version root holds: files, no name index.
        auto meta = kxs::store::open_sqlite_meta_store(root + "/meta.db", false);
        ASSERT_TRUE(meta);
        auto tx = (*meta)->write();
        ASSERT_TRUE(tx);
        ASSERT_TRUE((*tx)->exec("DROP TABLE path_names"));
        ASSERT_TRUE((*tx)->exec("DROP TABLE leases"));
        ASSERT_TRUE((*tx)->exec("DROP TABLE file_leaves"));
        ASSERT_TRUE((*tx)->exec("DROP INDEX revisions_by_digest"));
        ASSERT_TRUE((*tx)->exec("DROP INDEX shelved_by_digest"));
        // Plain SQL bypasses find_file, so these two paths have no index entries before the
        // upgrade.
        ASSERT_TRUE((*tx)->exec("INSERT INTO files (path, head_rev) VALUES ('//a/Dir/x.c', 0), ('//a/y.c', 0)"));
        ASSERT_TRUE((*tx)->exec("UPDATE meta SET value = '1' WHERE key = 'schema_version'"));
        ASSERT_TRUE((*tx)->commit());
    }
    auto upgrade = kxs::store::upgrade_repository(root);
    ASSERT_TRUE(upgrade) << upgrade.error();
    // The upgrade reports the version it started from.
    EXPECT_EQ(upgrade->from, 1);
    auto repo = kxs::store::open_repository(root);
    ASSERT_TRUE(repo) << repo.error();
    auto tx = repo->meta->read();
    ASSERT_TRUE(tx);
    auto version = (*tx)->query_one("SELECT value FROM meta WHERE key = 'schema_version'");
    EXPECT_EQ((*version)->text(0), std::to_string(kxs::store::schema_version));
    EXPECT_EQ(*kxs::store::other_spellings(**tx, "//a/DIR"), std::vector<std::string>{"//a/Dir"});
    EXPECT_EQ(*kxs::store::other_spellings(**tx, "//A/Y.C"), std::vector<std::string>{"//a/y.c"});
    // Four distinct names: //a, //a/Dir, //a/Dir/x.c and //a/y.c, with //a, shared by both files,
    // counted once and the root not counted.
    EXPECT_EQ((*(*tx)->query_one("SELECT COUNT(*) FROM path_names"))->integer(0), 4);
    // Each file's last component is stored beside its full path, and the rows are ordered by leaf
    // so the text is fixed.
    EXPECT_EQ((*(*tx)->query_one("SELECT group_concat(leaf || ' ' || path, ', ') FROM "
                                 "(SELECT leaf, path FROM file_leaves ORDER BY leaf)"))->text(0),
              "x.c //a/Dir/x.c, y.c //a/y.c");
}

// open_repository refuses any schema version above its own schema_version rather than opening it.
TEST(NameIndexUpgrade, ARootOfANewerSchemaIsRefused) {
    kxtest::TempDir dir("kxs_upgrade");
    std::string root = (dir / "root").string();
    ASSERT_TRUE(kxs::store::init_repository(root, "admin", "pw-123456"));
    {
        auto meta = kxs::store::open_sqlite_meta_store(root + "/meta.db", false);
        auto tx = (*meta)->write();
        ASSERT_TRUE((*tx)->exec("UPDATE meta SET value = '99' WHERE key = 'schema_version'"));
        ASSERT_TRUE((*tx)->commit());
    }
    auto repo = kxs::store::open_repository(root);
    ASSERT_FALSE(repo);
    // The refusal names the root, the version found, and the highest version this build knows.
    EXPECT_EQ(repo.error(), root + " has schema version 99, made by a newer kxs; this kxs knows versions up to " +
                                std::to_string(kxs::store::schema_version));
}

}  // namespace
