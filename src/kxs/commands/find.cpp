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

// Rows read per query of the files below a folder: a find that stops at
// max_number reads little more.
constexpr std::int64_t page_rows = 512;

// Walks the submitted files below a folder that the name could match, in
// path order: through the index of last names, all at once, when the name
// begins with a literal text (its matches come sorted only after they are
// all read); else through every file below the folder, a page at a time.
class Candidates {
public:
    Candidates(store::Tx& tx, std::string below, std::string_view name, bool descending)
        : tx_(tx), below_(std::move(below)), start_(last_name_start(name)) {
        page_.limit = start_.empty() ? page_rows : 0;
        page_.descending = descending;
    }

    // The next page; empty at the end.
    kxlib::Result<std::vector<store::HeadFile>> next() {
        if (done_) return std::vector<store::HeadFile>();
        std::vector<store::HeadFile> files;
        if (start_.empty()) files = KX_TRY(store::head_files_below(tx_, below_, page_));
        else files = KX_TRY(store::head_files_named(tx_, below_, start_, store::prefix_end(start_), page_));
        done_ = page_.limit == 0 || static_cast<std::int64_t>(files.size()) < page_.limit;
        if (!files.empty()) page_.after = files.back().path;
        return files;
    }

private:
    store::Tx& tx_;
    std::string below_;
    std::string start_;
    store::HeadPage page_;
    bool done_ = false;
};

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
    std::vector<kxproto::FindItem> found;
    auto room = [&] { return static_cast<std::int64_t>(found.size()) < req.max_number; };
    auto consider = [&](store::HeadFile& f) {
        if (f.deleted && !req.include_deleted) return;
        if (!rights.sees(f.path)) return;
        if (!req.name.empty() && !glob_match(req.name, name_part(f.path, req.name))) return;
        if (!rgx.matches(f.path)) return;
        found.push_back({std::move(f.path), f.deleted});
    };
    // The file the path names comes before the files below it in path order.
    std::optional<store::HeadFile> itself;
    if (!exact.empty()) itself = KX_TRY(store::head_file(*tx, exact));
    if (itself && !req.descending && room()) consider(*itself);
    Candidates candidates(*tx, below, req.name, req.descending);
    while (room()) {
        std::vector<store::HeadFile> page = KX_TRY(candidates.next());
        if (page.empty()) break;
        for (store::HeadFile& f : page) {
            if (!room()) break;
            consider(f);
        }
    }
    if (itself && req.descending && room()) consider(*itself);
    return ctx.reply(MsgKind::Ok, kxlib::json::to_json(found));
}

}  // namespace kxs::commands
