#include "kxclib/add.h"
#include "kxclib/reply_loop.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "kxclib/workspace_fetch.h"
#include "kxlib/log.h"
#include "kxlib/platform/path_text.h"
#include "kxlib/platform/platform.h"

namespace kxclib {

using kxproto::AddInfo;

namespace {

constexpr std::string_view log_target = "kxclib::add";

using kxlib::MappingTable;
namespace platform = kxlib::platform;

bool is_archive(std::string_view path) { return path.starts_with("//"); }

// The index of the last inclusion entry that covers the directory.
std::optional<std::size_t> covering_entry(const std::string& dir, const MappingTable& table) {
    for (std::size_t k = table.size(); k-- > 0;) {
        const auto& e = table[k];
        if (!e.include) continue;
        bool covers = is_archive(dir) ? kxlib::is_under(dir, e.arc) : e.client && kxlib::is_under(dir, *e.client);
        if (covers) return k;
    }
    return std::nullopt;
}

// The directory itself (translated when it is an archive directory) and the
// client sides of the entries up to k that lie below it.
std::vector<std::string> walk_roots(const std::string& dir, std::size_t k, const MappingTable& table) {
    std::vector<std::string> roots;
    if (is_archive(dir)) {
        auto client = kxlib::arc_to_client(dir, table);
        if (client.outcome == kxlib::Outcome::Mapped) roots.push_back(client.path);
        for (std::size_t i = 0; i <= k; ++i) {
            const auto& e = table[i];
            if (e.client && kxlib::is_under(e.arc, dir)) roots.push_back(*e.client);
        }
    } else {
        roots.push_back(dir);
        for (std::size_t i = 0; i <= k; ++i) {
            const auto& e = table[i];
            if (e.include && e.client && kxlib::is_under(*e.client, dir)) roots.push_back(*e.client);
        }
    }
    return roots;
}

// Drops every root that begins with the bytes of another one, so that no
// folder is walked twice.
std::vector<std::string> remove_nested(const std::vector<std::string>& collected) {
    std::vector<std::string> roots = collected;
    for (const std::string& root : collected) {
        auto nested = [&](const std::string& other) { return other.starts_with(root); };
        auto kept_end = std::remove_if(roots.begin(), roots.end(), nested);
        if (kept_end == roots.end()) continue;
        roots.erase(kept_end, roots.end());
        roots.push_back(root);
    }
    return roots;
}

// Every regular file at or below the root, depth first with the names of each
// folder in byte order. Links inside the tree are not followed; entries that
// cannot be read are skipped.
void walk(const std::string& root, std::vector<std::string>& files) {
    auto info = platform::file_info(root);
    if (!info) return;
    if (info->kind == platform::FileKind::File) {
        files.push_back(root);
        return;
    }
    if (info->kind != platform::FileKind::Directory) return;
    struct Level {
        std::string dir;
        std::vector<platform::DirEntry> entries;
        std::size_t next = 0;
    };
    auto open_level = [](std::string dir) -> std::optional<Level> {
        auto entries = platform::list_dir(dir);
        if (!entries) return std::nullopt;
        std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
        return Level{std::move(dir), std::move(*entries)};
    };
    std::vector<Level> stack;
    if (auto top = open_level(root)) stack.push_back(std::move(*top));
    while (!stack.empty()) {
        Level& level = stack.back();
        if (level.next == level.entries.size()) {
            stack.pop_back();
            continue;
        }
        const platform::DirEntry& entry = level.entries[level.next++];
        std::string path = platform::join(level.dir, entry.name);
        if (entry.kind == platform::FileKind::File) {
            files.push_back(std::move(path));
        } else if (entry.kind == platform::FileKind::Directory) {
            if (auto sub = open_level(std::move(path))) stack.push_back(std::move(*sub));
        }
    }
}

// The pairs in order, each with whether its client path is already known to
// be a regular file (found as one while walking a folder).
struct CollectedPairs {
    std::vector<PathPair> pairs;
    std::vector<bool> known_file;
};

void expand_directory(const std::string& dir, const MappingTable& table, CollectedPairs& out) {
    auto k = covering_entry(dir, table);
    if (!k) return;
    std::vector<std::string> files;
    for (const std::string& root : remove_nested(walk_roots(dir, *k, table))) walk(root, files);
    std::unordered_set<std::string> produced;
    for (const std::string& file : files) {
        if (!produced.insert(file).second) continue;
        if (auto pair = kxlib::resolve_pair(kxlib::normalize_path(file), table)) {
            out.known_file.push_back(pair->second == file);
            out.pairs.push_back(std::move(*pair));
        }
    }
}

CollectedPairs collect_pairs(const std::vector<std::string>& path_list, const MappingTable& table) {
    CollectedPairs out;
    for (const std::string& given : path_list) {
        const std::string path = platform::separators_as_slash(given);
        if (path.ends_with('/')) {
            expand_directory(path, table, out);
        } else if (auto pair = kxlib::resolve_pair(path, table)) {
            out.pairs.push_back(std::move(*pair));
            out.known_file.push_back(false);
        } else {
            kxlib::log::warn(log_target, path + " -- not mapped in workspace.");
        }
    }
    return out;
}

}  // namespace

std::vector<PathPair> collect_add_pairs(const std::vector<std::string>& path_list, const MappingTable& table) {
    return collect_pairs(path_list, table).pairs;
}

kxlib::Result<AddInfo> add(const Identity& id, const std::vector<std::string>& path_list, const std::string& rgx,
                    std::int64_t pending) {
    if (kxlib::normalize_path(id.workspace).empty()) return kxlib::fail("workspace is empty");
    kxlib::WorkspaceItem workspace = KX_TRY(fetch_workspace(id));
    MappingTable table = kxlib::parse_mapping(workspace);

    std::vector<std::string> arc_files;
    CollectedPairs collected = collect_pairs(path_list, table);
    arc_files.reserve(collected.pairs.size());
    for (std::size_t i = 0; i < collected.pairs.size(); ++i) {
        auto& [arc, client] = collected.pairs[i];
        if (!collected.known_file[i]) {  // files found by a folder walk were seen as files already
            auto info = platform::file_info(client);
            if (!info || info->kind != platform::FileKind::File)
                kxlib::log::warn(log_target, client + " -- file doesn't exist");
        }
        arc_files.push_back(std::move(arc));
    }
    if (arc_files.empty()) return kxlib::fail("no files to be added");

    kxproto::AddRequest request{.header = KX_TRY(make_header(id)),
                       .workspace = kxlib::normalize_path(id.workspace),
                       .pending = pending,
                       .arc_file_list = std::move(arc_files),
                       .rgx = rgx};
    kxlib::Connection conn = KX_TRY(kxlib::connect_server(id.port));
    KX_CHECK(kxproto::send_request(conn, kxproto::Code::Add, request));
    std::string detail = KX_TRY(read_reply(conn, {.decisive = kxproto::MsgKind::Ok, .log_target = log_target,
                                                  .log_receive_failure = true}));
    return kxproto::decode_json<AddInfo>(detail);
}

}  // namespace kxclib
