// shelve_get: sends the shelved files of a pending list, anyone's the caller
// may see, to be placed in the caller's workspace.
//
// The file list names every shelved file the request selects (no archive
// path selects the whole shelf) that the caller holds Access or more on.
// Contents follow only for files the caller may read (Read or more) and that
// are shelved with content; the others are null in the list and nothing is
// sent for them. Each content is the stored zstd stream, sent unchanged after
// a "Recv" naming its index in the list.
#include <algorithm>

#include "kxproto/shelve_paths.h"
#include "kxs/commands/commands.h"
#include "kxs/depot/change_rows.h"
#include "kxs/depot/selection.h"
#include "kxs/depot/upload.h"
#include "kxs/permissions.h"
#include "kxs/store/shelves.h"

namespace kxs::commands {

using kxlib::Result;
using kxlib::Status;
using kxproto::MsgKind;

namespace {

struct ShelvedCopy {
    std::string path;
    std::optional<std::string> digest;  // nothing when no content is sent
};

Result<std::vector<ShelvedCopy>> pick_shelved(Context& ctx, const kxproto::ShelveRequest& req) {
    depot::RgxFilter rgx = KX_TRY(depot::RgxFilter::compile(req.rgx));
    const kxlib::MappingTable no_mapping;
    std::vector<depot::PathSelector> selectors;
    for (const std::string& arc : req.arc_list) {
        auto s = arc.starts_with("//") ? depot::make_selector(arc, no_mapping) : std::nullopt;
        if (!s) return kxlib::fail(arc + " -- not a valid archive path.");
        selectors.push_back(std::move(*s));
    }
    auto tx = KX_TRY(ctx.meta.read());
    Rights rights = KX_TRY(load_rights(*tx, ctx.caller.id));
    std::int64_t id =
        req.pending == -1 ? KX_TRY(depot::existing_default_pending(*tx, ctx.caller, req.workspace)) : req.pending;
    store::ChangeRow change = KX_TRY(depot::visible_change(*tx, ctx.caller, rights, id));
    std::vector<ShelvedCopy> copies;
    for (store::ShelvedFile& f : KX_TRY(store::shelved_in(*tx, change.id))) {
        std::string path = std::move(f.path);
        if (!selectors.empty() &&
            std::none_of(selectors.begin(), selectors.end(),
                         [&](const depot::PathSelector& s) { return s.matches(path); }))
            continue;
        if (!rgx.matches(path)) continue;
        if (!rights.sees(path)) continue;
        store::Level level = rights.level_on(path);
        copies.push_back({std::move(path), level >= store::Level::Read ? std::move(f.digest) : std::nullopt});
    }
    return copies;
}

}  // namespace

Status shelve_get(Context& ctx, kxproto::ShelveRequest req) {
    std::vector<ShelvedCopy> copies = KX_TRY(pick_shelved(ctx, req));
    std::vector<std::optional<std::string>> list;
    for (const ShelvedCopy& c : copies) list.push_back(c.digest ? std::optional<std::string>(c.path) : std::nullopt);
    KX_CHECK(ctx.reply(MsgKind::Recv, kxlib::json::to_json(list)));
    for (std::size_t i = 0; i < copies.size(); ++i) {
        if (!copies[i].digest) continue;
        kxproto::IndexPath announce{static_cast<std::int64_t>(i), copies[i].path};
        KX_CHECK(ctx.reply(MsgKind::Recv, kxlib::json::to_json(announce)));
        KX_CHECK(depot::send_blob(ctx, *copies[i].digest));
    }
    return {};
}

}  // namespace kxs::commands
