// Pure pieces of the server's file commands: which paths select what, and the
// error a command that did nothing answers with.
#include <gtest/gtest.h>

#include "kxs/commands/file_report.h"
#include "kxs/depot/opened_files.h"

namespace {

// below tells whether the selector covers everything under arc, as a path ending in "..." does,
// rather than one exact path.
struct SelectorCase {
    const char* given;
    const char* arc;  // "" when the path selects nothing
    bool below;
};

class Selectors : public ::testing::TestWithParam<SelectorCase> {};

TEST_P(Selectors, TranslateThroughTheMapping) {
    // The root is "/c/ws", and the mapping sends //p/ to the root while excluding //p/bin/.
    kxlib::WorkspaceItem ws{1, "ws", "/c/ws", "//p/-->/\n-//p/bin/", "", 0, "u", "h", 0};
    auto table = kxlib::parse_mapping(ws);
    std::vector<std::string> problems;
    auto selectors = kxs::depot::make_selectors({GetParam().given}, table, problems);
    // An unselectable path yields no selector and exactly one problem line, formed as "<path> --
    // not mapped in workspace.".
    if (std::string(GetParam().arc).empty()) {
        EXPECT_TRUE(selectors.empty());
        ASSERT_EQ(problems.size(), 1u);
        EXPECT_EQ(problems[0], std::string(GetParam().given) + " -- not mapped in workspace.");
        return;
    }
    ASSERT_EQ(selectors.size(), 1u);
    EXPECT_EQ(selectors[0].arc, GetParam().arc);
    EXPECT_EQ(selectors[0].below, GetParam().below);
}

// "..." right after "/" selects the directory with below set. "//p/a..." and "//p/../x" are
// refused like unmapped paths. Client paths are translated to their arc first.
INSTANTIATE_TEST_SUITE_P(Table, Selectors,
                         ::testing::Values(SelectorCase{"//p/a.c", "//p/a.c", false},
                                           SelectorCase{"//p/...", "//p/", true},
                                           SelectorCase{"/c/ws/src/...", "//p/src/", true},
                                           SelectorCase{"/c/ws/a.c", "//p/a.c", false},
                                           // Exclusions are checked per file by the commands that need a local copy.
                                           SelectorCase{"/c/ws/bin/x", "//p/bin/x", false},
                                           SelectorCase{"/elsewhere/a.c", "", false},
                                           SelectorCase{"//p/a...", "", false},
                                           SelectorCase{"//p/../x", "", false}));

// failure returns the refusals joined by newlines, or the given fallback text when there are none.
// Notes are kept in lines but never count as refusals, which is why three lines remain.
TEST(FileReport, FailureListsTheRefusalsOrSaysNothingHappened) {
    kxs::commands::FileReport report;
    EXPECT_EQ(report.failure("no files were opened for edit."), "no files were opened for edit.");
    report.note("//p/a -- also opened for edit by bob@w in pending list 3.");
    EXPECT_EQ(report.failure("none."), "none.");
    report.refuse("//p/b -- no such file in the depot.");
    report.refuse("//p/c -- not mapped in workspace.");
    EXPECT_EQ(report.failure("none."), "//p/b -- no such file in the depot.\n//p/c -- not mapped in workspace.");
    EXPECT_EQ(report.lines.size(), 3u);
}

}  // namespace
