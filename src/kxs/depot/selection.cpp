/*
 * Turns client-sent paths and rgx patterns into selectors and filters, and looks up the depot
 * files they name. make_selector strips a trailing "..." or uses a trailing "/", maps client paths
 * through the workspace table, then checks the archive path with is_valid_arc_path.
 * PathSelector::matches and RgxFilter::matches are the tests callers apply to each archive path.
 */
#include "kxs/depot/selection.h"

#include <re2/re2.h>


namespace kxs::depot {

using kxlib::Result;

bool is_valid_arc_path(std::string_view path) {
    // "//" alone and any path ending in "/" are refused here, before the components are checked.
    if (!path.starts_with("//") || path.size() == 2 || path.ends_with('/')) return false;
    if (path.find('\0') != std::string_view::npos) return false;
    std::string_view rest = path.substr(2);
    // Each component is checked in turn: "//a//b" yields an empty part and fails, while the last
    // part ends the loop with true.
    for (;;) {
        std::size_t at = rest.find('/');
        std::string_view part = rest.substr(0, at);
        if (part.empty() || part == "." || part == "..") return false;
        if (at == std::string_view::npos) return true;
        rest.remove_prefix(at + 1);
    }
}

bool PathSelector::matches(std::string_view arc_path) const {
    // A below selector's arc ends in "/", so "//p/a/" matches "//p/a/x" but not "//p/ab".
    return below ? arc_path.starts_with(arc) : arc_path == arc;
}

std::optional<PathSelector> make_selector(std::string_view given, const kxlib::MappingTable& table) {
    PathSelector s;
    s.given = std::string(given);
    std::string path(given);
    // For example, "//p/a/..." becomes "//p/a/" with below set.
    if (path.ends_with("...")) {
        path.resize(path.size() - 3);
        s.below = true;
    } else if (path.ends_with('/')) {
        s.below = true;
    }
    if (s.below && !path.ends_with('/')) return std::nullopt;  // "//p/a..." names no folder
    if (!path.starts_with("//")) {
        auto t = kxlib::client_to_arc(path, table);
        if (t.outcome != kxlib::Outcome::Mapped || !t.path.starts_with("//")) return std::nullopt;
        path = t.path;
    }
    if (s.below) {
        // A below prefix is validated without its trailing "/"; "//" on its own, the whole depot,
        // is let through.
        if (path != "//" && !is_valid_arc_path(std::string_view(path).substr(0, path.size() - 1))) return std::nullopt;
    } else if (!is_valid_arc_path(path)) {
        return std::nullopt;
    }
    s.arc = std::move(path);
    return s;
}

Result<RgxFilter> RgxFilter::compile(std::string_view pattern) {
    RgxFilter filter;
    if (pattern.empty()) return filter;
    RE2::Options options;
    options.set_log_errors(false);
    // The RE2 memory budget is set to 8 MiB; a pattern needing more is expected to come back not
    // ok and fail below.
    options.set_max_mem(8 << 20);
    auto re = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
    if (!re->ok()) return kxlib::fail("invalid rgx: " + re->error());
    filter.re_ = std::move(re);
    return filter;
}

bool RgxFilter::matches(std::string_view arc_path) const {
    // A filter without a compiled pattern, from an empty pattern, matches every path; otherwise a
    // match anywhere in the path is enough.
    return !re_ || RE2::PartialMatch(re2::StringPiece(arc_path.data(), arc_path.size()), *re_);
}

Result<std::vector<store::FileRow>> files_under(store::Tx& tx, const PathSelector& selector) {
    if (selector.below) return store::files_below(tx, selector.arc);
    std::vector<store::FileRow> files;
    if (auto file = KX_TRY(store::file_at(tx, selector.arc))) files.push_back(std::move(*file));
    return files;
}

Result<std::optional<store::FileRow>> find_file(store::Tx& tx, std::string_view arc_path, bool create) {
    auto file = KX_TRY(store::file_at(tx, arc_path));
    // An existing row is returned whether or not `create` is set.
    if (file || !create) return file;
    std::int64_t id = KX_TRY(store::add_file(tx, arc_path));
    return std::optional<store::FileRow>(store::FileRow{id, std::string(arc_path), 0});
}

}  // namespace kxs::depot
