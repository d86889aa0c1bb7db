// ls: files or directories under archive or client paths. Only files the
// caller holds Access or more on exist for it; a directory exists while it
// holds such a file. Deleted files count only with `indel`.
//
// Reply: one "Recv" whose detail is a list of (dir, names) pairs. Without
// `recur`, each path gives the directory it lists and the names directly in
// it (files, or with `ls_dir` subdirectories); with `recur`, one pair holds
// every full path below all the paths (directories ending in "/" with
// `ls_dir`). A path that selects nothing is reported in a "Warning" first.
#include <algorithm>
#include <set>

#include "kxproto/ls.h"
#include "kxs/commands/commands.h"
#include "kxs/store/files.h"
#include "kxs/depot/selection.h"
#include "kxs/permissions.h"
#include "kxs/depot/workspace_access.h"

namespace kxs::commands {

using kxlib::Result;
using kxlib::Status;
using kxproto::MsgKind;

namespace {

using store::HeadFile;

struct Selection {
    std::string dir;  // the directory listed, ending in "/"
    std::vector<HeadFile> files;  // every file shown under it, in path order
};

std::string parent_dir(const std::string& path) { return path.substr(0, path.rfind('/') + 1); }

class Lister {
public:
    Lister(Context& ctx, store::Tx& tx, const Rights& rights, const kxproto::LsRequest& req)
        : ctx_(ctx), tx_(tx), rights_(rights), req_(req) {}

    // What one given path selects; nothing (after a warning) when it selects no file.
    Result<std::optional<Selection>> select(const std::string& given) {
        const kxlib::MappingTable* table = &no_mapping_;
        if (!given.starts_with("//")) {
            if (!ws_) ws_ = KX_TRY(depot::bind_workspace(tx_, ctx_.caller, req_.workspace));
            table = &ws_->table;
        }
        auto selector = depot::make_selector(given, *table);
        if (!selector) {
            KX_CHECK(warn(given + (given.starts_with("//") ? " -- not a valid archive path." : " -- not in workspace.")));
            return std::optional<Selection>();
        }
        Selection s;
        if (selector->below) {
            s.dir = selector->arc;
        } else if (auto file = KX_TRY(store::head_file(tx_, selector->arc)); file && shown(*file)) {
            s.dir = parent_dir(file->path);
            s.files.push_back(std::move(*file));
            return std::optional<Selection>(std::move(s));
        } else {
            s.dir = selector->arc + "/";  // a directory named without its trailing "/"
        }
        for (HeadFile& f : KX_TRY(store::head_files_below(tx_, s.dir)))
            if (shown(f)) s.files.push_back(std::move(f));
        if (s.files.empty()) {
            KX_CHECK(warn(given + " -- no such file or directory."));
            return std::optional<Selection>();
        }
        return std::optional<Selection>(std::move(s));
    }

private:
    bool shown(const HeadFile& f) const {
        return (req_.indel || !f.deleted) && rights_.sees(f.path);
    }
    Status warn(const std::string& text) { return ctx_.reply(MsgKind::Warning, text); }

    Context& ctx_;
    store::Tx& tx_;
    const Rights& rights_;
    const kxproto::LsRequest& req_;
    kxlib::MappingTable no_mapping_;
    std::optional<depot::BoundWorkspace> ws_;
};

// Names directly in the selection's directory: files, or subdirectories.
std::vector<std::string> direct_names(const Selection& s, bool dirs, const depot::RgxFilter& rgx) {
    std::vector<std::string> names;
    for (const HeadFile& f : s.files) {
        std::string rest = f.path.substr(s.dir.size());
        std::size_t slash = rest.find('/');
        if (!dirs) {
            if (slash == std::string::npos && rgx.matches(f.path)) names.push_back(std::move(rest));
            continue;
        }
        if (slash == std::string::npos) continue;
        std::string name = rest.substr(0, slash);
        // Paths sharing a directory are adjacent in path order.
        if ((names.empty() || names.back() != name) && rgx.matches(s.dir + name + "/")) names.push_back(std::move(name));
    }
    if (dirs) names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

// Full paths below the selection's directory: files, or every directory on their way.
std::vector<std::string> all_below(const Selection& s, bool dirs, const depot::RgxFilter& rgx) {
    std::vector<std::string> out;
    if (!dirs) {
        for (const HeadFile& f : s.files)
            if (rgx.matches(f.path)) out.push_back(f.path);
        return out;
    }
    std::set<std::string> seen;
    for (const HeadFile& f : s.files) {
        for (std::size_t at = f.path.find('/', s.dir.size()); at != std::string::npos; at = f.path.find('/', at + 1)) {
            std::string dir = f.path.substr(0, at + 1);
            if (seen.insert(dir).second && rgx.matches(dir)) out.push_back(std::move(dir));
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string entry_json(const std::string& dir, const std::vector<std::string>& names) {
    std::string out = "[";
    kxlib::json::write_value(out, dir);
    out += ',';
    kxlib::json::write_value(out, names);
    out += ']';
    return out;
}

}  // namespace

Status ls(Context& ctx, kxproto::LsRequest req) {
    depot::RgxFilter rgx = KX_TRY(depot::RgxFilter::compile(req.rgx));
    auto tx = KX_TRY(ctx.meta.read());
    Rights rights = KX_TRY(load_rights(*tx, ctx.caller.id));
    std::vector<std::string> paths = req.path_list;
    if (paths.empty()) paths.push_back("//");

    Lister lister(ctx, *tx, rights, req);
    std::vector<std::string> entries;
    std::optional<std::string> first_dir;
    std::vector<std::string> every;  // the recursive listing
    std::set<std::string> seen;
    for (const std::string& given : paths) {
        auto selection = KX_TRY(lister.select(given));
        if (!selection) continue;
        if (!req.recur) {
            std::vector<std::string> names = direct_names(*selection, req.ls_dir, rgx);
            if (!names.empty()) entries.push_back(entry_json(selection->dir, names));
            continue;
        }
        if (!first_dir) first_dir = selection->dir;
        for (std::string& path : all_below(*selection, req.ls_dir, rgx))
            if (seen.insert(path).second) every.push_back(std::move(path));
    }
    if (req.recur && !every.empty()) entries.push_back(entry_json(*first_dir, every));

    std::string detail = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) detail += (i ? "," : "") + entries[i];
    detail += "]";
    return ctx.reply(MsgKind::Recv, detail);
}

}  // namespace kxs::commands
