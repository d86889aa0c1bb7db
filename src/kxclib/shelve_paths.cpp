/*
 * Builds the ShelveRequest record and turns caller paths into archive paths for the shelve
 * commands. resolve_shelve_paths translates each path in the direction its form shows and drops
 * the untranslatable ones, which report_untranslated logs. expand_shelve_dirs then replaces
 * directory pairs with the files walk_files finds on disk. It shares one seen set across all
 * pairs, so each archive path appears once.
 */
#include "kxclib/shelve_paths.h"

#include <set>
#include <unordered_set>

#include "kxlib/log.h"
#include "kxlib/platform/platform.h"
#include "kxlib/text.h"

namespace kxclib {

using kxproto::ShelveRequest;

namespace {

constexpr std::string_view log_target = "kxclib::shelve";

// Logs a path that does not translate; true when it did.
bool report_untranslated(const std::string& path, const kxlib::Translation& t) {
    switch (t.outcome) {
        case kxlib::Outcome::Mapped:
            return true;
        case kxlib::Outcome::NotMapped:
            kxlib::log::warn(log_target, path + " -- is not mapped in workspace");
            return false;
        case kxlib::Outcome::Excluded:
            kxlib::log::warn(log_target, path + " -- is disabled in workspace");
            return false;
    }
    // Any outcome outside the three cases counts as not translated, without a log line.
    return false;
}

// Collects the mapped regular files below dir, depth first, in listing order.
// Unreadable folders and entries are passed over; so is an entry whose name is
// not UTF-8, since it could not be named in a request.
void walk_files(const std::string& dir, const kxlib::MappingTable& table, std::vector<std::string>& out,
                std::unordered_set<std::string>& seen) {
    auto entries = kxlib::platform::list_dir(dir);
    // A folder that cannot be listed contributes nothing and is not logged.
    if (!entries) return;
    for (const auto& entry : *entries) {
        using kxlib::platform::FileKind;
        if (entry.kind != FileKind::Directory && entry.kind != FileKind::File) continue;
        std::string path = kxlib::platform::join(dir, entry.name);
        // The name check comes before recursion, so a folder with such a name is skipped with its
        // whole subtree.
        if (kxlib::first_utf8_fault(entry.name)) {
            kxlib::log::warn(log_target, kxlib::utf8_lossy(path) + " -- name is not valid UTF-8, skipped");
            continue;
        }
        if (entry.kind == FileKind::Directory) {
            walk_files(path, table, out, seen);
        } else {
            kxlib::Translation arc = kxlib::client_to_arc(path, table);
            // A file reached again, by a second walk or by a path named directly, is added only
            // once.
            if (report_untranslated(path, arc) && seen.insert(arc.path).second) out.push_back(std::move(arc.path));
        }
    }
}

}  // namespace

kxlib::Result<ShelveRequest> make_shelve_request(const Identity& id, std::vector<std::string> arc_list,
                                          const std::string& rgx, std::int64_t pending,
                                          std::vector<std::int64_t> pending_list) {
    // Fails when make_header fails; the workspace is normalized as the caller paths are.
    return ShelveRequest{.header = KX_TRY(make_header(id)),
                         .workspace = kxlib::normalize_path(id.workspace),
                         .arc_list = std::move(arc_list),
                         .rgx = rgx,
                         .pending = pending,
                         .pending_list = std::move(pending_list)};
}

std::vector<PathPair> resolve_shelve_paths(const std::vector<std::string>& paths, const kxlib::MappingTable& table) {
    std::vector<PathPair> pairs;
    std::set<PathPair> seen;
    for (const auto& given : paths) {
        std::string path = kxlib::normalize_path(given);
        // A leading "//" marks an archive path: "//a/b.txt" is translated to its client path, and
        // any other path is translated the other way.
        bool is_arc = path.starts_with("//");
        kxlib::Translation t = is_arc ? kxlib::arc_to_client(path, table) : kxlib::client_to_arc(path, table);
        if (!report_untranslated(path, t)) continue;
        PathPair pair = is_arc ? PathPair{path, std::move(t.path)} : PathPair{std::move(t.path), path};
        // Duplicates are judged on the whole pair after normalization, so two spellings of one
        // path collapse into one.
        if (seen.insert(pair).second) pairs.push_back(std::move(pair));
    }
    return pairs;
}

std::vector<std::string> expand_shelve_dirs(const std::vector<PathPair>& pairs, const kxlib::MappingTable& table) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const auto& [arc, client] : pairs) {
        // Only an archive path ending in "/" is walked; any other is kept as named, whether or not
        // it exists locally.
        if (!arc.ends_with('/')) {
            if (seen.insert(arc).second) out.push_back(arc);
            continue;
        }
        walk_files(client, table, out, seen);
    }
    return out;
}

}  // namespace kxclib
