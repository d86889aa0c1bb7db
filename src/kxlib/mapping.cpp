#include "kxlib/mapping.h"

#include <algorithm>
#include <cstdint>
#include <unordered_set>

#include "kxlib/platform/path_text.h"
#include "kxlib/text.h"

namespace kxlib {
namespace {


std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = text.find(separator, start);
        if (at == std::string_view::npos) break;
        parts.push_back(text.substr(start, at - start));
        start = at + separator.size();
    }
    parts.push_back(text.substr(start));
    return parts;
}

// The workspace root followed by the right part of a line, without its leading
// "./" runs. Local paths are compared and joined at "/", so a root written with
// Windows' "\" takes "/" there.
std::string client_side(std::string_view root, std::string_view right) {
    while (right.starts_with("./")) right.remove_prefix(2);
    std::string out(root);
    out.append(right);
    return platform::separators_as_slash(out);
}

bool side_matches(std::string_view path, std::string_view side) {
    if (side.ends_with('/')) return is_under(path, side);
    return path == side;
}

// The path with its leading side text replaced; the path unchanged when it
// matched only after normalisation and does not begin with that text.
std::string replace_lead(std::string_view path, std::string_view from, std::string_view to) {
    if (!path.starts_with(from)) return std::string(path);
    std::string out(to);
    out.append(path.substr(from.size()));
    return out;
}

Translation decide(const MappingEntry& entry, std::string_view path, std::string_view from,
                   std::string_view to) {
    if (!entry.include) return {Outcome::Excluded, {}};
    return {Outcome::Mapped, replace_lead(path, from, to)};
}

}  // namespace

MappingTable parse_mapping(const WorkspaceItem& workspace) {
    MappingTable parsed;
    for (std::string_view piece : split(workspace.mapping, "\n")) {
        std::string_view line = trim_white_space(piece);
        if (line.empty() || line.starts_with('#')) continue;
        std::vector<std::string_view> parts = split(line, "-->");
        if (line.starts_with('-')) {
            if (parts.size() == 1) {
                parsed.push_back({std::string(line.substr(1)), std::nullopt, false});
            } else if (parts.size() == 2) {
                // In "-->x" the leading "-" belongs to the arrow: the left part is empty.
                std::string_view arc = parts[0];
                if (arc.starts_with('-')) arc.remove_prefix(1);
                parsed.push_back({std::string(arc), client_side(workspace.root, parts[1]), false});
            }
        } else if (parts.size() == 2) {
            parsed.push_back({std::string(parts[0]), client_side(workspace.root, parts[1]), true});
        }
    }
    // A later line with the same archive text replaces an earlier one, at its own position.
    MappingTable table;
    std::unordered_set<std::string_view> seen;
    for (auto it = parsed.rbegin(); it != parsed.rend(); ++it)
        if (seen.insert(it->arc).second) table.push_back(*it);
    return MappingTable(table.rbegin(), table.rend());
}

// The path, trimmed and with backslashes read as "/", begins with the prefix
// and either ends there or the prefix ends with "/" (it names a folder), so
// that "a/b" covers only itself and "a/b/" everything below. Compared in
// place: this runs for every file of a folder walk.
bool is_under(std::string_view path, std::string_view prefix) {
    if (prefix.empty()) return false;
    std::string_view trimmed = trim_white_space(path);
    if (trimmed.size() < prefix.size()) return false;
    if (!prefix.ends_with('/') && trimmed.size() != prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = trimmed[i] == '\\' ? '/' : trimmed[i];
        if (c != prefix[i]) return false;
    }
    return true;
}

Translation arc_to_client(std::string_view path, const MappingTable& table) {
    for (auto it = table.rbegin(); it != table.rend(); ++it) {
        if (!side_matches(path, it->arc)) continue;
        if (it->include && !it->client) return {Outcome::NotMapped, {}};  // not produced by parse_mapping
        return decide(*it, path, it->arc, it->client.value_or(""));
    }
    return {Outcome::NotMapped, {}};
}

Translation client_to_arc(std::string_view path, const MappingTable& table) {
    for (auto it = table.rbegin(); it != table.rend(); ++it) {
        if (!it->client || !side_matches(path, *it->client)) continue;
        return decide(*it, path, *it->client, it->arc);
    }
    return {Outcome::NotMapped, {}};
}

namespace {

// Whether arc_to_client(arc) is Mapped to exactly the client path, found
// without building the translation.
bool arc_maps_to(std::string_view arc, std::string_view client, const MappingTable& table) {
    for (auto it = table.rbegin(); it != table.rend(); ++it) {
        if (!side_matches(arc, it->arc)) continue;
        if (!it->include || !it->client) return false;
        std::string_view from = it->arc, to = *it->client;
        if (!arc.starts_with(from)) return arc == client;
        return client.size() == to.size() + (arc.size() - from.size()) && client.starts_with(to) &&
               client.substr(to.size()) == arc.substr(from.size());
    }
    return false;
}

}  // namespace

std::optional<std::string> resolve_client_arc(std::string_view path, const MappingTable& table) {
    if (path.starts_with("//")) return std::nullopt;
    Translation there = client_to_arc(path, table);
    if (there.outcome != Outcome::Mapped || !arc_maps_to(there.path, path, table)) return std::nullopt;
    return std::move(there.path);
}

std::optional<std::pair<std::string, std::string>> resolve_pair(std::string_view path, const MappingTable& table) {
    if (path.starts_with("//")) {
        Translation there = arc_to_client(path, table);
        if (there.outcome != Outcome::Mapped) return std::nullopt;
        Translation back = client_to_arc(there.path, table);
        if (back.outcome != Outcome::Mapped || back.path != path) return std::nullopt;
        return std::pair{std::string(path), std::move(there.path)};
    }
    Translation there = client_to_arc(path, table);
    if (there.outcome != Outcome::Mapped) return std::nullopt;
    Translation back = arc_to_client(there.path, table);
    if (back.outcome != Outcome::Mapped || back.path != path) return std::nullopt;
    return std::pair{std::move(there.path), std::move(back.path)};
}

}  // namespace kxlib
