/*
 * Tests how kxlib turns a workspace's root and mapping text into a MappingTable, and how paths
 * cross between the archive side ("//...") and the client side. Each table is built from only a
 * root and a mapping, then rendered with describe or queried through is_under, arc_to_client,
 * client_to_arc, resolve_pair and resolve_client_arc. The last test checks that kxclib::normalized
 * tidies the identity and root texts of a workspace request, as seen through its JSON form.
 */
#include <gtest/gtest.h>

#include "kxclib/workspace.h"
#include "kxlib/mapping.h"

namespace {

using kxlib::MappingEntry;
using kxlib::MappingTable;
using kxlib::Outcome;
using kxlib::WorkspaceItem;

// Only root and mapping are set, so parse_mapping sees default values in every other field of the
// workspace.
MappingTable table_of(std::string root, std::string mapping) {
    WorkspaceItem ws;
    ws.root = std::move(root);
    ws.mapping = std::move(mapping);
    return kxlib::parse_mapping(ws);
}

// Renders a table as one comparable text: "+" for an include, "-" for an exclusion, the arc in
// brackets, then "->[client]" only when the entry has a client side, with ";" after each entry.
// For example, root "C:/ws" with "//p/-->/src/" gives "+[//p/]->[C:/ws/src/];".
std::string describe(const MappingTable& table) {
    std::string out;
    for (const MappingEntry& e : table) {
        out += e.include ? "+" : "-";
        out += "[" + e.arc + "]";
        if (e.client) out += "->[" + *e.client + "]";
        out += ";";
    }
    return out;
}

#ifdef _WIN32
// On Windows the backslashes of the root and client side come out as "/". Elsewhere they stay as
// they were written.
constexpr const char* backslash_root_table = "+[//p/]->[C:/ws/src/];";
#else
constexpr const char* backslash_root_table = "+[//p/]->[C:\\ws\\src\\];";
#endif

// The cases show the client side joined to the root without a doubled "/" and with "./" segments
// dropped. Whitespace and a trailing "\r" are trimmed from the whole line only, so spaces around
// the arrow stay inside the texts, as in "//p/ " and "C:/ws /x/".
TEST(ParseMapping, BuildsEntriesLineByLine) {
    struct Case {
        const char* root;
        const char* mapping;
        const char* table;
    } cases[] = {
        {"C:/ws", "", ""},
        {"C:/ws", "# only a comment\n\n   \r\n\t# another\n", ""},
        {"C:/ws", "//p/-->/src/", "+[//p/]->[C:/ws/src/];"},
        {"C:/ws/", "//p/-->./src/", "+[//p/]->[C:/ws/src/];"},
        {"C:/ws/", "//p/-->./././src/", "+[//p/]->[C:/ws/src/];"},
        {"C:/ws", "  //p/-->/  \r", "+[//p/]->[C:/ws/];"},
        {"C:/ws", "//p/ --> /x/", "+[//p/ ]->[C:/ws /x/];"},
        {"C:/ws", "-//p/bin/", "-[//p/bin/];"},
        {"C:/ws", "-//p/bin/-->/bin/", "-[//p/bin/]->[C:/ws/bin/];"},
        // The leading "-" of a line that starts with the arrow is the arrow's own.
        {"C:/ws", "-->/bin/", "-[]->[C:/ws/bin/];"},
        {"C:/ws", "--->/bin/", "-[]->[C:/ws/bin/];"},
        // Malformed lines are skipped without a word.
        {"C:/ws", "//p/-->/a/-->/b/\n//p/x\n-//p/-->/a/-->/b/", ""},
        // A backslash is part of a name on POSIX and kept; on Windows it
        // separates components and is written "/".
        {"C:\\ws", "//p/-->\\src\\", backslash_root_table},
        // The last line with an arc text wins, at its own position.
        {"R", "//a/-->/1/\n//b/-->/2/\n//a/-->/3/", "+[//b/]->[R/2/];+[//a/]->[R/3/];"},
        {"R", "//a/-->/1/\n//b/-->/2/\n-//a/", "+[//b/]->[R/2/];-[//a/];"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(describe(table_of(c.root, c.mapping)), c.table) << "mapping: " << c.mapping;
    }
}

// Matching goes by whole components: "//p/a/" covers "//p/a/b/c/d" but not "//p/abc/d". A prefix
// without a trailing "/" matches only the identical path. The path is normalised (backslashes,
// outer spaces) before comparing, and an empty path or prefix never matches.
TEST(IsUnder, ComparesWholeComponents) {
    struct Case {
        const char* path;
        const char* prefix;
        bool under;
    } cases[] = {
        {"//p/ab", "//p/a", false},
        {"//p/a/b", "//p/a/", true},
        {"\\\\p\\a\\b", "//p/a/", true},
        {"  //p/a/b ", "//p/a/", true},
        {"//p/a", "//p/a", true},
        {"//p/a/", "//p/a/", true},
        {"//p/a/b", "//p/a", false},
        {"//p/a/b/c/d", "//p/a/", true},
        {"//p/abc/d", "//p/a/", false},
        {"//p/", "//p/a/", false},
        {"", "//p/", false},
        {"//p/a", "", false},
        {"//q/a", "//p/", false},
        {"C:/ws/src/a.c", "C:/ws/", true},
        {"C:/ws2/a.c", "C:/ws", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kxlib::is_under(c.path, c.prefix), c.under) << c.path << " under " << c.prefix;
    }
}

// The result is checked only when the outcome is Mapped, so other cases leave it "".
struct Expect {
    const char* path;
    Outcome outcome;
    const char* result;  // the Mapped path
};

void check_arc(const MappingTable& table, std::initializer_list<Expect> cases) {
    for (const Expect& c : cases) {
        auto t = kxlib::arc_to_client(c.path, table);
        EXPECT_EQ(t.outcome, c.outcome) << c.path;
        if (c.outcome == Outcome::Mapped) EXPECT_EQ(t.path, c.result) << c.path;
    }
}

void check_client(const MappingTable& table, std::initializer_list<Expect> cases) {
    for (const Expect& c : cases) {
        auto t = kxlib::client_to_arc(c.path, table);
        EXPECT_EQ(t.outcome, c.outcome) << c.path;
        if (c.outcome == Outcome::Mapped) EXPECT_EQ(t.path, c.result) << c.path;
    }
}

// The latest matching entry decides. "-//p/gen/" placed before "//p/-->/" is overridden, and the
// path maps to C:/ws/gen/x. An exclusion with a client side also excludes from the client side, as
// with_client shows.
TEST(Translate, LaterEntriesWinAndExclusionsExclude) {
    MappingTable t = table_of("C:/ws", "//p/-->/\n-//p/bin/");
    check_arc(t, {{"//p/a.c", Outcome::Mapped, "C:/ws/a.c"},
                  {"//p/bin/x", Outcome::Excluded, ""},
                  {"//q/x", Outcome::NotMapped, ""}});
    // The exclusion has no client side, so it never takes part from the client side.
    check_client(t, {{"C:/ws/a.c", Outcome::Mapped, "//p/a.c"},
                     {"C:/ws/bin/x", Outcome::Mapped, "//p/bin/x"},
                     {"D:/other", Outcome::NotMapped, ""}});

    check_arc(table_of("C:/ws", "//p/-->/\n-//p/gen/"),
              {{"//p/gen/x", Outcome::Excluded, ""}, {"//p/src/x", Outcome::Mapped, "C:/ws/src/x"}});
    check_arc(table_of("C:/ws", "-//p/gen/\n//p/-->/"), {{"//p/gen/x", Outcome::Mapped, "C:/ws/gen/x"}});

    MappingTable with_client = table_of("C:/ws", "//p/-->/\n-//p/gen/-->/gen/");
    check_client(with_client, {{"C:/ws/gen/x", Outcome::Excluded, ""}, {"C:/ws/a", Outcome::Mapped, "//p/a"}});
}

// A file entry matches only its exact path, so "//p/a.c.bak" and "//p/a" are not mapped. A path
// that matches only after normalisation is reported Mapped but comes back unchanged, as given. The
// last two checks show that an empty or comment-only mapping maps nothing.
TEST(Translate, FileEntriesMatchExactlyAndNormalisedMatchesKeepThePath) {
    MappingTable t = table_of("C:/ws", "//p/a.c-->/b.c\n//q/-->/q/");
    check_arc(t, {{"//p/a.c", Outcome::Mapped, "C:/ws/b.c"},
                  {"//p/a.c.bak", Outcome::NotMapped, ""},
                  {"//p/a", Outcome::NotMapped, ""},
                  // Matches only after normalisation: mapped, path as given.
                  {"\\\\q\\x", Outcome::Mapped, "\\\\q\\x"},
                  {" //q/x", Outcome::Mapped, " //q/x"}});
    check_client(t, {{"C:/ws/b.c", Outcome::Mapped, "//p/a.c"}, {"C:/ws/b.cc", Outcome::NotMapped, ""}});
    check_arc(table_of("C:/ws", ""), {{"//p/a", Outcome::NotMapped, ""}});
    check_client(table_of("C:/ws", "# nothing\n"), {{"C:/ws/a", Outcome::NotMapped, ""}});
}

// resolve_pair gives a pair only when the path survives a round trip unchanged. C:/ws/one.c goes
// to //p/one.c, which maps back to C:/ws/uno.c through the later file entry, so it gives nullopt.
// A backslash client path, or anything outside the table, also gives nullopt.
TEST(ResolvePair, NeedsTheRoundTripToGiveThePathBack) {
    MappingTable t = table_of("C:/ws", "//p/-->/\n-//p/bin/\n//p/one.c-->/uno.c");
    using Pair = std::pair<std::string, std::string>;
    struct Case {
        const char* path;
        std::optional<Pair> pair;
    } cases[] = {
        {"//p/a.c", Pair{"//p/a.c", "C:/ws/a.c"}},
        {"C:/ws/src/a.c", Pair{"//p/src/a.c", "C:/ws/src/a.c"}},
        {"//p/one.c", Pair{"//p/one.c", "C:/ws/uno.c"}},
        {"C:/ws/uno.c", Pair{"//p/one.c", "C:/ws/uno.c"}},
        // A client path under an exclusion without client side still fails the way back.
        {"C:/ws/bin/x", std::nullopt},
        {"//p/bin/x", std::nullopt},
        // C:/ws/one.c goes to //p/one.c, which comes back as C:/ws/uno.c.
        {"C:/ws/one.c", std::nullopt},
        {"C:\\ws\\a.c", std::nullopt},
        {"//q/a", std::nullopt},
        {"D:/a", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kxlib::resolve_pair(c.path, t), c.pair) << c.path;
        // The archive side alone, for client paths, comes out the same.
        std::optional<std::string> arc;
        // resolve_client_arc is expected to match the arc half of the pair, but only for client
        // paths. Archive paths (starting "//") and failed pairs expect nullopt.
        if (c.pair && !std::string_view(c.path).starts_with("//")) arc = c.pair->first;
        EXPECT_EQ(kxlib::resolve_client_arc(c.path, t), arc) << c.path;
    }
}

TEST(WorkspaceRequest, NormalisesIdentityTextsAndTheRoot) {
    auto r = kxclib::normalized({.header = {" al\\ice ", "h\\1", " u "},
                                 .name = "\tws\\1\n",
                                 .new_name = " n\\ ",
                                 .root = " C:\\ws\\\\ ",
                                 .mapping = " map\\ ",
                                 .desc = " d\\ ",
                                 .lock = 1,
                                 .max_number = 2,
                                 .offset = 3,
                                 .descending = true});
    EXPECT_EQ(kxlib::json::to_json(r),
              R"({"user":"al/ice","host":"h/1","uid":"u","name":"ws/1","new_name":"n/","root":"C:/ws",)"
              R"("mapping":" map\\ ","desc":" d\\ ","lock":1,"max_number":2,"offset":3,"descending":true})");
}

}  // namespace
