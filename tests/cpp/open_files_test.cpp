/*
 * Runs the client's add and delete helpers against a real temporary directory tree. The TempTree
 * fixture writes files under its root and parses mappings against that root, and the tests compare
 * the PathPair lists from collect_add_pairs or the results of delete_local_copies. Paths use "/"
 * throughout, as the client sends them.
 */
#include <gtest/gtest.h>

#include "support/file_system.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <fstream>

#include "kxclib/add.h"
#include "kxclib/delete.h"
#include "kxlib/platform/platform.h"

namespace {

namespace fs = std::filesystem;
using kxclib::PathPair;

class TempTree : public ::testing::Test {
protected:
    // Adds owner permissions back to the root, and any error is swallowed through ec.
    void TearDown() override {
        std::error_code ec;
        fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    }
    // Paths as the client sends them and the server names them: with "/".
    // The root as a client path text ending with "/".
    std::string root() const { return root_.generic_string() + "/"; }
    // Creates missing parent directories, writes body, and returns the file's path in "/" form.
    std::string file(const std::string& rel, const std::string& body = "x") const {
        fs::path p = root_ / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << body;
        return p.generic_string();
    }
    kxlib::MappingTable table(const std::string& mapping) const {
        kxlib::WorkspaceItem ws;
        ws.root = root_.generic_string();
        ws.mapping = mapping;
        return kxlib::parse_mapping(ws);
    }

    kxtest::TempDir root_{"kx_open_files"};
};

// The expected lists are ordered by client path, which puts //q/g.c first. Directory arguments
// expand to the mapped files beneath them, while excluded or unmapped directories give nothing.
TEST_F(TempTree, DirectoryExpansionWalksMappedFilesOnly) {
    file("top.c");
    file("src/a.c");
    file("src/sub/b.c");
    file("bin/x.o");
    file("gen/g.c");
    // If the system cannot make links, the cases still run and the test is skipped afterwards, so
    // the skip reports that links went unchecked.
    const bool linked = kxtest::make_symlink(root_ / "src", root_ / "src_link") &&
                        kxtest::make_symlink(root_ / "src/a.c", root_ / "src/a_link.c");
    std::string r = root();

    auto t = table("//p/-->/\n-//p/bin/\n//q/-->/gen/");
    std::vector<PathPair> everything = {
        {"//p/src/a.c", r + "src/a.c"},
        {"//p/src/sub/b.c", r + "src/sub/b.c"},
        {"//p/top.c", r + "top.c"},
    };
    struct Case {
        std::vector<std::string> paths;
        std::vector<PathPair> pairs;
    } cases[] = {
        // bin/ is excluded, gen/ belongs to //q/, links are not followed.
        {{r}, {{"//q/g.c", r + "gen/g.c"}, everything[0], everything[1], everything[2]}},
        {{"//p/"}, {{"//q/g.c", r + "gen/g.c"}, everything[0], everything[1], everything[2]}},
        {{r + "src/"}, {everything[0], everything[1]}},
        {{"//p/src/"}, {everything[0], everything[1]}},
        {{"//p/bin/", r + "bin/", "//z/", "/elsewhere/"}, {}},
        // Files are taken as given and must come back byte for byte; duplicates stay.
        {{r + "top.c", "//p/top.c", r + "top.c"}, {everything[2], everything[2], everything[2]}},
        {{r + "missing.c"}, {{"//p/missing.c", r + "missing.c"}}},
        {{r + "bin/x.o", "//p/bin/x.o", "//z/a", "\\" + r.substr(1) + "top.c",
          " " + r + "top.c"},
         {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kxclib::collect_add_pairs(c.paths, t), c.pairs) << c.paths.front();
    }
    // Skipping only after the checks keeps the link-free results counted.
    if (!linked) GTEST_SKIP() << "checked without links: this system makes no symbolic links";
}

TEST_F(TempTree, NestedRootsAreWalkedOnce) {
    file("a/one.c");
    file("a/x/two.c");
    file("three.c");
    std::string r = root();
    // //p/a/ maps to <root>a/, while //p/a/x/ maps to the root itself, which
    // holds a/ again: every file appears once, and three.c does not survive
    // the round trip because the later //p/a/ line wins on the way back.
    auto t = table("//p/a/x/-->/\n//p/a/-->/a/");
    std::vector<PathPair> expected = {
        {"//p/a/one.c", r + "a/one.c"},
        {"//p/a/x/two.c", r + "a/x/two.c"},
    };
    EXPECT_EQ(kxclib::collect_add_pairs({"//p/a/"}, t), expected);
}

// Only a file whose modification time equals its synced time is removed. The read-only copy is
// deleted too, but the copy one millisecond off, the copy with no synced time and the vanished
// file are not. The entry without a client path is skipped, so the count is 2.
TEST_F(TempTree, DeleteRemovesOnlyCopiesWithTheSyncedTime) {
    std::string same = file("same.c"), changed = file("changed.c"), read_only = file("ro.c"),
                unsynced = file("unsynced.c");
    ASSERT_TRUE(kxlib::platform::set_read_only(read_only, true));
    auto time_of = [](const std::string& p) { return kxlib::platform::file_info(p)->mtime_ms; };
    kxproto::DeleteInfo info{7,
                            {{"//p/same.c", same, time_of(same)},
                             {"//p/changed.c", changed, time_of(changed) - 1},
                             {"//p/ro.c", read_only, time_of(read_only)},
                             {"//p/unsynced.c", unsynced, std::nullopt},
                             {"//p/gone.c", root() + "gone.c", 5},
                             {"//p/none.c", std::nullopt, std::nullopt}}};
    auto deleted = kxclib::delete_local_copies(info);
    ASSERT_TRUE(deleted) << deleted.error();
    EXPECT_EQ(*deleted, 2u);
    EXPECT_FALSE(fs::exists(same));
    EXPECT_FALSE(fs::exists(read_only));
    EXPECT_TRUE(fs::exists(changed));
    EXPECT_TRUE(fs::exists(unsynced));
}

TEST_F(TempTree, DeleteRefusesClimbingPathsBeforeDeletingAnything) {
    std::string victim = file("keep/victim.c");
    std::string first = file("first.c");
    auto time_of = [](const std::string& p) { return kxlib::platform::file_info(p)->mtime_ms; };
    // The paths are checked before any deletion, so first.c, listed before the climbing path,
    // survives. A ".." is refused whether it sits between "/" or "\\" separators.
    for (std::string climbing : {root() + "sub/../keep/victim.c", root() + "sub\\..\\keep/victim.c"}) {
        // Creating sub/ makes the climbing path resolve to the real victim, so the refusal cannot
        // come from a missing directory.
        file("sub/.keep");
        kxproto::DeleteInfo info{1, {{"//p/first.c", first, time_of(first)}, {"//p/v", climbing, time_of(victim)}}};
        auto deleted = kxclib::delete_local_copies(info);
        ASSERT_FALSE(deleted);
        EXPECT_EQ(deleted.error(), climbing + " -- refused to delete a path with a \"..\" component");
        EXPECT_TRUE(fs::exists(first));
        EXPECT_TRUE(fs::exists(victim));
    }
}

}  // namespace
