/*
 * Tests the client's text parsers: parse_decimal on a table of decimals that includes both int64
 * limits and one past each. It also tests decode_pair and decode_pair_list, which accept only
 * exact two-member JSON arrays.
 */
#include <gtest/gtest.h>

#include "kxclib/change.h"
#include "kxclib/pair_json.h"

namespace {

TEST(ParseDecimal, AcceptsOnlyASignedDecimal) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> value;
    };
    // Only one optional sign followed by digits passes. Whitespace, a second sign, a point or a
    // hex prefix makes the text fail.
    const Case cases[] = {
        {"12", 12},
        {"-7", -7},
        {"+7", 7},
        {"0", 0},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-1", std::nullopt},
        {"++1", std::nullopt},
        {"12 ", std::nullopt},
        {" 12", std::nullopt},
        {"abc", std::nullopt},
        {"1.0", std::nullopt},
        {"0x1", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = kxclib::parse_decimal(c.text);
        if (c.value) {
            ASSERT_TRUE(r) << c.text << ": " << r.error();
            EXPECT_EQ(*r, *c.value) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            // Each refusal must quote the text it refused.
            EXPECT_NE(r.error().find(c.text), std::string::npos) << r.error();
        }
    }
}

TEST(PairReply, TakesOnlyTwoMemberArrays) {
    using Pair = std::pair<std::vector<std::int64_t>, std::string>;
    auto ok = kxclib::decode_pair<Pair::first_type, Pair::second_type>(R"([[3,4],"x"])");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->first, (std::vector<std::int64_t>{3, 4}));
    EXPECT_EQ(ok->second, "x");
    // Refused: a third member, a missing second member, an object holding the same values, null
    // where a string is required, a string where a list is required, and trailing text.
    for (const char* bad : {R"([[3,4],"x",1])", R"([[3,4]])", R"({"updated_changes":[3,4],"desc":"x"})",
                            R"([[3,4],null])", R"(["3","x"])", R"([[3,4],"x"] x)"}) {
        auto r = kxclib::decode_pair<Pair::first_type, Pair::second_type>(bad);
        EXPECT_FALSE(r) << bad;
    }
    // An optional second member does accept null.
    auto list = kxclib::decode_pair_list<std::string, std::optional<std::string>>(R"([["//p/a","edit"],["//p/b",null]])");
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].second, "edit");
    EXPECT_FALSE((*list)[1].second);
    // A list of objects is refused, even with matching values.
    EXPECT_FALSE((kxclib::decode_pair_list<std::string, std::optional<std::string>>(R"([{"a":"//p/a","b":null}])")));
}

}  // namespace
