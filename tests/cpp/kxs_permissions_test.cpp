#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kxs/commands/admin_rules.h"
#include "kxs/permissions.h"

namespace {

using kxs::store::Grant;
using kxs::store::Level;

// Each rule set is every privilege of a user's groups, in no special order.
struct RuleSet {
    const char* name;
    std::vector<Grant> grants;
};

const std::vector<RuleSet> rule_sets{
    // A file rule under a "..." folder rule: the file's rule decides, though its text is shorter.
    {"file under dots", {{"//proj/...", Level::Write}, {"//proj/b", Level::NoAccess}}},
    // A folder rule with a trailing "/" under a "..." rule.
    {"slash under dots", {{"//depot/...", Level::Write}, {"//depot/s/", Level::NoAccess}}},
    // The three spellings of one folder tie; the higher level wins, whatever the order.
    {"spellings tie", {{"//a/...", Level::Access}, {"//a", Level::Edit}, {"//a/", Level::Read}}},
    // Nested folders, each more specific than the one above, and a file rule at the bottom.
    {"nested",
     {{"//n/x/y/z/", Level::Edit},
      {"//", Level::Read},
      {"//n/x/y/...", Level::NoAccess},
      {"//n/...", Level::Write},
      {"//n/x/y/z/f.c", Level::Access}}},
    // Several groups: the same folder from two groups ties; a deeper rule of one group beats both.
    {"several groups",
     {{"//g/", Level::Read},               // group dev
      {"//g/...", Level::Write},           // group build
      {"//g/private/", Level::NoAccess},   // group dev
      {"//g/private/pub.txt", Level::Read}}},  // group build
    {"root only", {{"//...", Level::Read}}},
};

struct Case {
    const char* rules;  // a RuleSet's name
    const char* path;
    Level expected;
};

class ResolveLevel : public ::testing::TestWithParam<Case> {};

TEST_P(ResolveLevel, MostSpecificRuleDecides) {
    const Case& c = GetParam();
    auto set = std::find_if(rule_sets.begin(), rule_sets.end(),
                            [&](const RuleSet& s) { return s.name == std::string(c.rules); });
    ASSERT_NE(set, rule_sets.end()) << c.rules;
    EXPECT_EQ(kxs::resolve_level(set->grants, c.path), c.expected) << c.rules << ": " << c.path;
    // The order the rules come in never matters.
    std::vector<Grant> reversed(set->grants.rbegin(), set->grants.rend());
    EXPECT_EQ(kxs::resolve_level(reversed, c.path), c.expected) << c.rules << " (reversed): " << c.path;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ResolveLevel,
    ::testing::Values(Case{"file under dots", "//proj/b", Level::NoAccess},
                      Case{"file under dots", "//proj/b/x", Level::NoAccess},  // "//proj/b" as a folder
                      Case{"file under dots", "//proj/a", Level::Write},
                      Case{"file under dots", "//proj/bb", Level::Write},  // rules end at a "/"
                      Case{"file under dots", "//proj", Level::Write},
                      Case{"file under dots", "//other/x", Level::NoAccess},  // nothing covers it
                      Case{"slash under dots", "//depot/s/x.txt", Level::NoAccess},
                      Case{"slash under dots", "//depot/s/deep/er/x.txt", Level::NoAccess},
                      Case{"slash under dots", "//depot/s", Level::NoAccess},  // the folder itself
                      Case{"slash under dots", "//depot/sx", Level::Write},
                      Case{"slash under dots", "//depot/t.txt", Level::Write},
                      Case{"spellings tie", "//a/x", Level::Edit},
                      Case{"spellings tie", "//a", Level::Edit},
                      Case{"spellings tie", "//ab", Level::NoAccess},
                      Case{"nested", "//top.txt", Level::Read},
                      Case{"nested", "//n/a.c", Level::Write},
                      Case{"nested", "//n/x/a.c", Level::Write},
                      Case{"nested", "//n/x/y/a.c", Level::NoAccess},
                      Case{"nested", "//n/x/y/z/a.c", Level::Edit},
                      Case{"nested", "//n/x/y/z/sub/a.c", Level::Edit},
                      Case{"nested", "//n/x/y/z/f.c", Level::Access},
                      Case{"nested", "//n/x/y/zz/a.c", Level::NoAccess},
                      Case{"several groups", "//g/a", Level::Write},
                      Case{"several groups", "//g/private/k", Level::NoAccess},
                      Case{"several groups", "//g/private/pub.txt", Level::Read},
                      Case{"root only", "//", Level::Read},
                      Case{"root only", "//any/where", Level::Read},
                      Case{"root only", "/p/a.c", Level::NoAccess},  // not an archive path
                      Case{"root only", "", Level::NoAccess}));

TEST(GrantTarget, SpellingsOfOneFolderNameTheSameTarget) {
    for (const char* path : {"//a/b", "//a/b/", "//a/b/...", "//a/b...", "//a/b//"})
        EXPECT_EQ(kxs::grant_target(path), "//a/b") << path;
    for (const char* path : {"//", "//...", "///"}) EXPECT_EQ(kxs::grant_target(path), "//") << path;
}

TEST(ResolveLevel, NoGrantIsNoAccessAndTheSuperUserHasAdminEverywhere) {
    EXPECT_EQ(kxs::resolve_level({}, "//p/a"), Level::NoAccess);
    kxs::Rights super{true, {{"//", Level::NoAccess}}};
    EXPECT_EQ(super.level_on("//p/a"), Level::Admin);
    kxs::Rights plain{false, {{"//p/", Level::Read}}};
    EXPECT_EQ(plain.level_on("//p/a"), Level::Read);
    EXPECT_EQ(plain.level_on("//o/a"), Level::NoAccess);
}

TEST(ParseLevel, NamesIgnoreCaseAndTakeTheOldSpelling) {
    const std::vector<std::pair<std::string, std::optional<Level>>> table{
        {"NoAccess", Level::NoAccess}, {"noaccess", Level::NoAccess}, {"NoAcess", Level::NoAccess},
        {"ACCESS", Level::Access},     {"Read", Level::Read},         {"edit", Level::Edit},
        {"Write", Level::Write},       {"aDmIn", Level::Admin},       {"", std::nullopt},
        {"Reader", std::nullopt},      {" Read", std::nullopt},       {"Super", std::nullopt},
    };
    for (const auto& [name, level] : table) EXPECT_EQ(kxs::parse_level(name), level) << name;
    EXPECT_EQ(kxs::level_name(Level::NoAccess), "NoAccess");
    EXPECT_EQ(kxs::level_name(Level::Admin), "Admin");
}

TEST(GroupNames, CommasAndSemicolonsSeparateBlanksAndRepeatsDrop) {
    using V = std::vector<std::string>;
    EXPECT_EQ(kxs::commands::split_group_names(""), V{});
    EXPECT_EQ(kxs::commands::split_group_names(" , ;"), V{});
    EXPECT_EQ(kxs::commands::split_group_names("dev"), V{"dev"});
    EXPECT_EQ(kxs::commands::split_group_names("dev, qa;ops ,dev"), (V{"dev", "qa", "ops"}));
    EXPECT_EQ(kxs::commands::split_group_names("\tbuild team ;"), V{"build team"});
    EXPECT_EQ(kxs::commands::join_names({"a", "b c"}), "a,b c");
    EXPECT_EQ(kxs::commands::join_names({}), "");
}

}  // namespace
