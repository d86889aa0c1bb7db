// find: submitted files by name and path. `path` is an archive path: a
// directory ("//p/", "//p/..." or "//p") searches below it, a file path finds
// that file. `name` is matched against the file name ("*" any run of
// characters, "?" any one character; a name holding "/" is matched against as
// many trailing path components). `rgx` must match somewhere in the archive
// path. Only files the caller holds Access or more on are found.
#include <algorithm>

#include "kxproto/find.h"
#include "kxs/commands/commands.h"
#include "kxs/store/files.h"
#include "kxs/depot/selection.h"
#include "kxs/permissions.h"

namespace kxs::commands {

using kxlib::Status;
using kxproto::MsgKind;

namespace {

constexpr std::size_t max_name = 1024;

bool glob_match(std::string_view pattern, std::string_view text) {
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// The trailing components of the path that a name pattern is matched against.
std::string_view name_part(std::string_view path, std::string_view name) {
    std::size_t components = 1 + static_cast<std::size_t>(std::count(name.begin(), name.end(), '/'));
    std::size_t at = path.size();
    for (std::size_t i = 0; i < components; ++i) {
        std::size_t slash = path.rfind('/', at == 0 ? 0 : at - 1);
        if (slash == std::string_view::npos || slash < 2) return path.substr(2);
        at = slash;
    }
    return path.substr(at + 1);
}

// The characters every file name the pattern matches begins with: wildcards
// never match a "/", so the pattern's last component is matched against the
// file's last name, literally up to its first wildcard.
std::string_view last_name_start(std::string_view name) {
    std::string_view last = name.substr(name.rfind('/') + 1);
    return last.substr(0, last.find_first_of("*?"));
}

// The submitted files below the folder that the name could match, in path
// order: through the index of last names when the name begins with a
// literal text, else every file below the folder.
kxlib::Result<std::vector<store::HeadFile>> candidates_below(store::Tx& tx, const std::string& below,
                                                             std::string_view name, bool descending) {
    std::string_view start = last_name_start(name);
    if (start.empty()) return store::head_files_below(tx, below, descending);
    return store::head_files_named(tx, below, start, store::prefix_end(std::string(start)), descending);
}

}  // namespace

Status find(Context& ctx, kxproto::FindRequest req) {
    if (req.max_number < 0) return kxlib::fail("max_number must not be negative.");
    // Name matching is quadratic at worst: bound the pattern as file names are bounded.
    if (req.name.size() > max_name) return kxlib::fail("find name is longer than 1024 bytes.");
    depot::RgxFilter rgx = KX_TRY(depot::RgxFilter::compile(req.rgx));
    std::string path = req.path.empty() ? "//" : req.path;
    if (path.ends_with("...")) path.resize(path.size() - 3);
    if (!path.starts_with("//")) return kxlib::fail(req.path + " -- find takes an archive path (starting with //).");
    // "//p" searches below "//p/" and finds the file "//p" itself.
    std::string exact = path.ends_with('/') ? "" : path;
    std::string below = path.ends_with('/') ? path : path + "/";

    auto tx = KX_TRY(ctx.meta.read());
    Rights rights = KX_TRY(load_rights(*tx, ctx.caller.id));
    std::vector<store::HeadFile> candidates = KX_TRY(candidates_below(*tx, below, req.name, req.descending));
    if (!exact.empty()) {
        if (auto file = KX_TRY(store::head_file(*tx, exact)))
            candidates.insert(req.descending ? candidates.end() : candidates.begin(), std::move(*file));
    }

    std::vector<kxproto::FindItem> found;
    for (store::HeadFile& f : candidates) {
        if (static_cast<std::int64_t>(found.size()) >= req.max_number) break;
        if (f.deleted && !req.include_deleted) continue;
        if (!rights.sees(f.path)) continue;
        if (!req.name.empty() && !glob_match(req.name, name_part(f.path, req.name))) continue;
        if (!rgx.matches(f.path)) continue;
        found.push_back({std::move(f.path), f.deleted});
    }
    return ctx.reply(MsgKind::Ok, kxlib::json::to_json(found));
}

}  // namespace kxs::commands
