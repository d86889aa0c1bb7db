// The mapping parser and the translations. The input is cut at its first two
// NUL bytes into root, mapping text and a path. Properties: a pair that
// resolve_pair accepts translates both ways into each other; a path that maps
// archive -> client -> archive onto itself resolves to that pair; every entry
// of a parsed table has a distinct archive side; translation never invents a
// path for an empty table; a normalised path lies under itself.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "kxclib/local_paths.h"
#include "kxproto/envelope.h"
#include "kxlib/mapping.h"
#include "kxlib/text.h"

namespace {

std::string_view take_field(std::string_view& rest) {
    auto nul = rest.find('\0');
    std::string_view field = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    return field;
}

void check_round_trip(std::string_view path, const kxlib::MappingTable& table) {
    using kxlib::Outcome;
    auto pair = kxlib::resolve_pair(path, table);
    if (pair) {
        auto client = kxlib::arc_to_client(pair->first, table);
        auto arc = kxlib::client_to_arc(pair->second, table);
        FUZZ_REQUIRE(client.outcome == Outcome::Mapped && client.path == pair->second);
        FUZZ_REQUIRE(arc.outcome == Outcome::Mapped && arc.path == pair->first);
        FUZZ_REQUIRE(pair->first == path || pair->second == path);
    }
    const bool is_arc = path.starts_with("//");
    auto there = is_arc ? kxlib::arc_to_client(path, table) : kxlib::client_to_arc(path, table);
    if (there.outcome != Outcome::Mapped) {
        FUZZ_REQUIRE(!pair);
        return;
    }
    auto back = is_arc ? kxlib::client_to_arc(there.path, table) : kxlib::arc_to_client(there.path, table);
    const bool returns = back.outcome == Outcome::Mapped && back.path == path;
    FUZZ_REQUIRE(returns == pair.has_value());
    // The guard on local paths takes any text.
    (void)kxclib::check_client_path(is_arc ? there.path : std::string(path));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    kxlib::WorkspaceItem workspace;
    workspace.root = std::string(take_field(rest));
    workspace.mapping = std::string(take_field(rest));
    const std::string path(take_field(rest));

    kxlib::MappingTable table = kxlib::parse_mapping(workspace);
    std::set<std::string> arcs;
    for (const auto& entry : table) {
        FUZZ_REQUIRE(arcs.insert(entry.arc).second);
        FUZZ_REQUIRE(!entry.include || entry.client.has_value());
        if (entry.client) FUZZ_REQUIRE(entry.client->starts_with(workspace.root));
    }

    check_round_trip(path, table);
    // Every side of the table, as a path of its own.
    for (const auto& entry : table) {
        check_round_trip(entry.arc, table);
        if (entry.client) check_round_trip(*entry.client, table);
    }
    if (table.empty()) {
        FUZZ_REQUIRE(kxlib::arc_to_client(path, table).outcome == kxlib::Outcome::NotMapped);
        FUZZ_REQUIRE(kxlib::client_to_arc(path, table).outcome == kxlib::Outcome::NotMapped);
    }
    if (!path.empty() && kxlib::normalize_path(path) == path) FUZZ_REQUIRE(kxlib::is_under(path, path));
    return 0;
}
