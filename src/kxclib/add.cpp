#include "kxclib/add.h"
#include "kxclib/reply_loop.h"

#include <algorithm>
#include <optional>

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

// Calls found(path) for every regular file at or below the root, depth first
// with the names of each folder in byte order. Links inside the tree are not
// followed; entries that cannot be read are skipped. Every path begins with
// the bytes of the root.
template <class Found>
void walk(const std::string& root, Found&& found) {
    auto info = platform::file_info(root);
    if (!info) return;
    if (info->kind == platform::FileKind::File) {
        found(root);
        return;
    }
    if (info->kind != platform::FileKind::Directory) return;
    struct Level {
        std::string dir;
        std::vector<platform::DirEntry> entries;
        std::vector<const platform::DirEntry*> order;  // by name; sorting pointers moves no strings
        std::size_t next = 0;
    };
    auto open_level = [](std::string dir) -> std::optional<Level> {
        auto entries = platform::list_dir(dir);
        if (!entries) return std::nullopt;
        Level level{std::move(dir), std::move(*entries), {}};
        level.order.reserve(level.entries.size());
        for (const auto& entry : level.entries) level.order.push_back(&entry);
        std::sort(level.order.begin(), level.order.end(), [](const auto* a, const auto* b) { return a->name < b->name; });
        return level;
    };
    std::vector<Level> stack;
    std::string path;
    if (auto top = open_level(root)) stack.push_back(std::move(*top));
    while (!stack.empty()) {
        Level& level = stack.back();
        if (level.next == level.order.size()) {
            stack.pop_back();
            continue;
        }
        const platform::DirEntry& entry = *level.order[level.next++];
        if (entry.kind == platform::FileKind::File) {
            path.assign(level.dir);  // platform::join, in a buffer used again for every file
            if (!path.empty() && !platform::is_path_separator(path.back())) path.push_back('/');
            path.append(entry.name);
            found(path);
        } else if (entry.kind == platform::FileKind::Directory) {
            if (auto sub = open_level(platform::join(level.dir, entry.name))) stack.push_back(std::move(*sub));
        }
    }
}

// Calls take(arc, client, known_file) for every pair in order; known_file
// tells that the client path was found as a regular file while walking a folder.
template <class Take>
void expand_directory(const std::string& dir, const MappingTable& table, Take& take) {
    auto k = covering_entry(dir, table);
    if (!k) return;
    // No kept root begins with the bytes of another and every path found
    // begins with its root's, so no file is found twice.
    auto found = [&](const std::string& file) {
        bool normal = kxlib::trim_white_space(file).size() == file.size() && file.find('\\') == std::string::npos;
        if (normal && !file.starts_with("//")) {  // the common case: only the archive path is built
            if (auto arc = kxlib::resolve_client_arc(file, table)) take(std::move(*arc), file, true);
        } else if (auto pair = kxlib::resolve_pair(normal ? file : kxlib::normalize_path(file), table)) {
            bool known_file = pair->second == file;
            take(std::move(pair->first), pair->second, known_file);
        }
    };
    for (const std::string& root : remove_nested(walk_roots(dir, *k, table))) walk(root, found);
}

template <class Take>
void collect_pairs(const std::vector<std::string>& path_list, const MappingTable& table, Take&& take) {
    for (const std::string& given : path_list) {
        const std::string path = platform::separators_as_slash(given);
        if (path.ends_with('/')) {
            expand_directory(path, table, take);
        } else if (auto pair = kxlib::resolve_pair(path, table)) {
            take(std::move(pair->first), pair->second, false);
        } else {
            kxlib::log::warn(log_target, path + " -- not mapped in workspace.");
        }
    }
}

}  // namespace

std::vector<PathPair> collect_add_pairs(const std::vector<std::string>& path_list, const MappingTable& table) {
    std::vector<PathPair> pairs;
    collect_pairs(path_list, table, [&](std::string&& arc, std::string_view client, bool) {
        pairs.emplace_back(std::move(arc), std::string(client));
    });
    return pairs;
}

kxlib::Result<AddInfo> add(const Identity& id, const std::vector<std::string>& path_list, const std::string& rgx,
                    std::int64_t pending) {
    if (kxlib::normalize_path(id.workspace).empty()) return kxlib::fail("workspace is empty");
    kxlib::WorkspaceItem workspace = KX_TRY(fetch_workspace(id));
    MappingTable table = kxlib::parse_mapping(workspace);

    // Only the client paths not seen as files by a folder walk are kept, to be
    // checked once every path is resolved.
    std::vector<std::string> arc_files;
    std::vector<std::string> unchecked;
    collect_pairs(path_list, table, [&](std::string&& arc, std::string_view client, bool known_file) {
        arc_files.push_back(std::move(arc));
        if (!known_file) unchecked.emplace_back(client);
    });
    for (const std::string& client : unchecked) {
        auto info = platform::file_info(client);
        if (!info || info->kind != platform::FileKind::File)
            kxlib::log::warn(log_target, client + " -- file doesn't exist");
    }
    unchecked = {};
    if (arc_files.empty()) return kxlib::fail("no files to be added");

    kxlib::Connection conn;
    {  // the request (the whole file list) is freed before the reply arrives
        kxproto::AddRequest request{.header = KX_TRY(make_header(id)),
                                    .workspace = kxlib::normalize_path(id.workspace),
                                    .pending = pending,
                                    .arc_file_list = std::move(arc_files),
                                    .rgx = rgx};
        conn = KX_TRY(kxlib::connect_server(id.port));
        KX_CHECK(kxproto::send_request(conn, kxproto::Code::Add, request));
    }
    std::string detail = KX_TRY(read_reply(conn, {.decisive = kxproto::MsgKind::Ok, .log_target = log_target,
                                                  .log_receive_failure = true}));
    return kxproto::decode_json<AddInfo>(detail);
}

}  // namespace kxclib
