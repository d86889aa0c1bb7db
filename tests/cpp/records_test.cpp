/*
 * Tests the JSON record layer. KX_RECORD lists a struct's members in order; to_json writes them as
 * a compact object in that order; decode_json reads either an object with members in any order or
 * an array holding them by position. The reader is held to strict rules, refusing duplicates,
 * missing members, fractions, exponents, out-of-range integers, null for plain text, trailing text
 * and wrong array lengths, and its error text carries a line and column. KX_INLINE_RECORD makes a
 * nested record's members stand directly in its holder. Further tests cover string escaping, the
 * nesting limit, the envelope's string body decoder and the KxMsg kind field.
 */
#include <gtest/gtest.h>

#include "kxproto/envelope.h"
#include "kxlib/records.h"

namespace {

// Covers the value shapes the reader handles: signed 64-bit, text, optional text, an integer
// array, a boolean, and an 8-bit unsigned that catches width and sign faults.
struct Sample {
    std::int64_t id = 0;
    std::string name;
    std::optional<std::string> note;
    std::vector<std::int32_t> values;
    bool flag = false;
    std::uint8_t small = 0;
};
// This member order fixes both the written order and the array form's positions: [id, name, note,
// values, flag, small].
KX_RECORD(Sample, id, name, note, values, flag, small)

struct Opening {
    std::string user, host;
};
// With the inline mark below, Opening's user and host are written and read inside Opened as
// Opened's own members, not under an "opening" key.
KX_RECORD(Opening, user, host)
KX_INLINE_RECORD(Opening)

struct Opened {
    Opening opening;
    std::int64_t n = 0;
    std::optional<std::string> note;
};
// Opened's wire members are therefore user, host, n and note: four items in the array form.
KX_RECORD(Opened, opening, n, note)

using kxlib::json::decode_json;
using kxlib::json::to_json;

TEST(RecordWriter, WritesMembersInDeclarationOrderWithoutWhiteSpace) {
    Sample s{-1, "a\"b\\c\t\x01/\x7f\xc3\xa9", std::nullopt, {1, -2}, true, 7};
    EXPECT_EQ(to_json(s),
              "{\"id\":-1,\"name\":\"a\\\"b\\\\c\\t\\u0001/\x7f\xc3\xa9\",\"note\":null,\"values\":[1,-2],"
              "\"flag\":true,\"small\":7}");
}

TEST(RecordWriter, EscapesEveryControlCharacter) {
    EXPECT_EQ(to_json(std::string("\b\f\n\r\x1f")), "\"\\b\\f\\n\\r\\u001f\"");
}

// Object form: members in shuffled order, an unknown nested member skipped, and an absent note
// left empty. Array form: items by position, with a trailing newline accepted as whitespace.
TEST(RecordReader, AcceptsAnyOrderUnknownMembersAndArrayForm) {
    auto a = decode_json<Sample>(
        R"({"small":1,"flag":false,"values":[],"extra":{"x":[1,2]},"name":"n","id":5})");
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->id, 5);
    EXPECT_EQ(a->name, "n");
    EXPECT_FALSE(a->note);
    auto b = decode_json<Sample>(R"([9,"x","y",[3],true,2])" "\n");
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(*b->note, "y");
    EXPECT_EQ(b->values, std::vector<std::int32_t>{3});
}

TEST(RecordReader, RejectsFaults) {
    const char* bad[] = {
        R"({"id":1,"id":2,"name":"","values":[],"flag":true,"small":0})",  // duplicate
        R"({"name":"","values":[],"flag":true,"small":0})",                 // missing id
        R"({"id":1.0,"name":"","values":[],"flag":true,"small":0})",        // fraction
        R"({"id":1e2,"name":"","values":[],"flag":true,"small":0})",        // exponent
        R"({"id":1,"name":"","values":[],"flag":true,"small":256})",        // width
        R"({"id":1,"name":"","values":[],"flag":true,"small":-1})",         // sign
        R"({"id":1,"name":null,"values":[],"flag":true,"small":0})",        // null text
        R"({"id":1,"name":"","values":[],"flag":true,"small":0} x)",        // trailing
        R"([1,"",null,[],true])",                                           // short array
    };
    // Each text differs from a valid record in one place and must be refused.
    for (const char* text : bad) EXPECT_FALSE(decode_json<Sample>(text)) << text;
}

TEST(RecordReader, SkipsNestedUnknownMembersAndDecodesEscapedNames) {
    auto a = decode_json<Sample>(
        R"({"x":{"y":["]}\"",{"z":[[]]}],"w":"}"},"n\u0061me":"a\"b\u00e9","id":2,"values":[4],)"
        R"("flag":true,"small":0,"t":[{"u":"\\"}]})");
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->name, "a\"b\xc3\xa9");
    EXPECT_EQ(a->values, std::vector<std::int32_t>{4});
}

TEST(RecordReader, ReportsFaultsWithTheirPositions) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Positions are a 1-based line and column. Value faults point at the value's first character:
    // in the small:300 case, 300 starts at column 51. Missing fields and wrong lengths point at
    // the opening bracket, column 1. The first case's 53 characters end without a closing brace,
    // so EOF is reported at column 54, ahead of the type fault at "x".
    const Case cases[] = {
        // a syntax fault anywhere comes before a fault of kind earlier in the text
        {R"({"id":"x","name":"","values":[],"flag":true,"small":0)", "EOF while parsing an object at line 1 column 54"},
        {"{\"id\":1,\n \"id\":2}", "duplicate field `id` at line 2 column 7"},
        {R"({"id":1,"values":[],"flag":true,"small":0})", "missing field `name` at line 1 column 1"},
        {R"({"id":1.5})", "invalid type: floating point `1.5`, expected an integer at line 1 column 7"},
        {R"({"id":1,"name":"","values":[1,"2"]})", "invalid type: string, expected an integer at line 1 column 31"},
        {R"([1,"",null,[],true])", "invalid length 5, expected 6 members at line 1 column 1"},
        {R"({"id":1,"name":"","values":[],"flag":true,"small":300})",
         "invalid value: integer `300`, expected u8 at line 1 column 51"},
    };
    for (const auto& c : cases) {
        auto r = decode_json<Sample>(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
}

// 128 nested arrays pass and 129 fail, so the limit admits a depth of exactly 128.
TEST(RecordReader, LimitsNestingDepth) {
    std::string ok = std::string(128, '[') + std::string(128, ']');
    std::string deep = std::string(129, '[') + std::string(129, ']');
    EXPECT_TRUE(kxlib::json::validate(ok));
    auto r = kxlib::json::validate(deep);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("recursion limit exceeded"), std::string::npos);
}

// Decoding accepts Opened's members in any order, with unknown members skipped, or as a four-item
// array. An "opening" key is merely unknown, so user is reported missing. A nested array for the
// inline record counts as one item, giving length 3.
TEST(InlineRecord, StandsInItsHolderAsItsOwnMembersBothWays) {
    const std::string bytes = R"({"user":"u\\1","host":"h","n":-3,"note":null})";
    Opened written{{"u\\1", "h"}, -3, std::nullopt};
    EXPECT_EQ(to_json(written), bytes);
    struct Case {
        const char* text;
        const char* error;  // empty: decodes to `written`
    };
    const Case cases[] = {
        {R"({"user":"u\\1","host":"h","n":-3,"note":null})", ""},
        {R"({"n":-3,"host":"h","x":{"user":"y"},"user":"u\\1"})", ""},
        {R"(["u\\1","h",-3,null])", ""},
        {R"({"user":"u","n":1})", "missing field `host` at line 1 column 1"},
        {R"({"user":"u","host":"h","user":"v","n":1})", "duplicate field `user` at line 1 column 31"},
        {R"({"opening":{"user":"u","host":"h"},"n":1})", "missing field `user` at line 1 column 1"},
        {R"([["u","h"],1,null])", "invalid length 3, expected 4 members at line 1 column 1"},
    };
    for (const auto& c : cases) {
        auto r = decode_json<Opened>(c.text);
        // Empty error text marks a valid case: it must decode and re-encode to exactly bytes,
        // which checks every member at once.
        if (*c.error) {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error(), c.error) << c.text;
        } else {
            ASSERT_TRUE(r) << c.text << ": " << r.error();
            EXPECT_EQ(to_json(*r), bytes) << c.text;
        }
    }
}

// The one-pass string decoder of the envelope agrees with the general reader:
// the same text where that one succeeds, a refusal where it reports a fault.
TEST(JsonString, BodyDecoderAgreesWithTheReader) {
    const std::string long_run(40, 'x');
    const std::string bodies[] = {
        "", "plain", long_run, long_run + "\\\"" + long_run, "\\n\\t\\/\\b\\f\\r\\\\",
        "caf\\u00e9 \\ud83d\\ude00 \xc3\xa9", "[\\\"a\\\",1]",
        "\\ude00", "\\ud83d", "\\ud83dx", "\\ud83d\\u0041", "\\u12", "\\u12G4", "\\x", "ends\\",
        "raw \" quote", long_run + "\"", "tab\there", long_run + "\x01",
    };
    // The general reader gets each body wrapped in quotes. The body decoder gets it bare and must
    // succeed exactly when the reader does, with the same output.
    for (const auto& body : bodies) {
        auto general = decode_json<std::string>("\"" + body + "\"");
        std::string out;
        EXPECT_EQ(kxlib::json::decode_string_body(body, out), bool(general)) << body;
        if (general) EXPECT_EQ(out, *general) << body;
    }
}

// mf must match a kind name exactly, so "ok" is refused, while the unknown member "x" is skipped.
// Writing puts mf before detail whatever order the input had.
TEST(Envelope, DecodesKindsExactly) {
    auto m = decode_json<kxproto::KxMsg>(R"({"detail":"d","mf":"Recv","x":1})");
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->mf, kxproto::MsgKind::Recv);
    EXPECT_FALSE(decode_json<kxproto::KxMsg>(R"({"mf":"ok","detail":""})"));
    EXPECT_EQ(to_json(kxproto::KxMsg{kxproto::MsgKind::Send, "x"}), R"({"mf":"Send","detail":"x"})");
}

}  // namespace
