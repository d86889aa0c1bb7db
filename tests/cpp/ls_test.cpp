/*
 * Checks kxclib::ls_result against a table of entry lists and flag pairs. Without recursion, each
 * name is joined to its entry's directory text, and ls_dir adds a trailing "/" to each result.
 * With recursion, the names come out as given, ls_dir changes nothing, and the {"x", {"y"}} entry
 * adds nothing to the output.
 */
#include <gtest/gtest.h>

#include "kxclib/ls.h"

namespace {

using Texts = std::vector<std::string>;

TEST(LsResult, ShapesTheListing) {
    const std::vector<kxclib::LsEntry> two = {{"//p/", {"a.c", "b.c"}}, {"//p/sub/", {"c.c"}}};
    const std::vector<kxclib::LsEntry> recursive = {{"//p/", {"//p/a.c", "//p/sub/c.c"}}, {"x", {"y"}}};
    struct Case {
        const std::vector<kxclib::LsEntry>* entries;
        bool ls_dir, recur;
        Texts expected;
    };
    const std::vector<kxclib::LsEntry> none;
    const Case cases[] = {
        {&two, false, false, {"//p/a.c", "//p/b.c", "//p/sub/c.c"}},
        {&two, true, false, {"//p/a.c/", "//p/b.c/", "//p/sub/c.c/"}},
        {&recursive, false, true, {"//p/a.c", "//p/sub/c.c"}},
        {&recursive, true, true, {"//p/a.c", "//p/sub/c.c"}},
        {&none, false, true, {}},
        {&none, false, false, {}},
    };
    // Empty input gives an empty list whatever the flags are.
    for (const auto& c : cases) EXPECT_EQ(kxclib::ls_result(*c.entries, c.ls_dir, c.recur), c.expected);
}

}  // namespace
