#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kxs/commands/admin_rules.h"
#include "kxs/permissions.h"

namespace {

using kxs::Grant;
using kxs::Level;

const std::vector<Grant> grants{
    {"//", Level::Read},           {"//p/", Level::Write}, {"//p/secret/", Level::NoAccess},
    {"//q", Level::Edit},          {"//r/...", Level::Admin}, {"//t/", Level::Access},
    {"//t/", Level::Edit},
};

struct Case {
    const char* path;
    Level expected;
};

class ResolveLevel : public ::testing::TestWithParam<Case> {};

TEST_P(ResolveLevel, MostSpecificGrantDecides) {
    EXPECT_EQ(kxs::resolve_level(grants, GetParam().path), GetParam().expected) << GetParam().path;
}

INSTANTIATE_TEST_SUITE_P(Table, ResolveLevel,
                         ::testing::Values(Case{"//", Level::Read}, Case{"//x/a.c", Level::Read},
                                           Case{"//p/a.c", Level::Write}, Case{"//p/", Level::Write},
                                           Case{"//p/secret/k.txt", Level::NoAccess},
                                           Case{"//p/secret", Level::Write},  // the folder's own path
                                           Case{"//q", Level::Edit}, Case{"//q/a", Level::Edit},
                                           Case{"//qq/a", Level::Read},  // prefixes end at a "/"
                                           Case{"//r/deep/x", Level::Admin},
                                           Case{"//t/x", Level::Edit},  // a tie goes to the higher level
                                           Case{"/p/a.c", Level::NoAccess}, Case{"", Level::NoAccess}));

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
    EXPECT_EQ(kxs::split_group_names(""), V{});
    EXPECT_EQ(kxs::split_group_names(" , ;"), V{});
    EXPECT_EQ(kxs::split_group_names("dev"), V{"dev"});
    EXPECT_EQ(kxs::split_group_names("dev, qa;ops ,dev"), (V{"dev", "qa", "ops"}));
    EXPECT_EQ(kxs::split_group_names("\tbuild team ;"), V{"build team"});
    EXPECT_EQ(kxs::join_names({"a", "b c"}), "a,b c");
    EXPECT_EQ(kxs::join_names({}), "");
}

}  // namespace
