// erase: removes archive files from the depot with every revision, and their
// contents once no other revision or shelved file refers to them.
#include <set>

#include "kxproto/erase.h"
#include "kxs/commands/commands.h"
#include "kxs/depot/content_cleanup.h"
#include "kxs/depot/selection.h"
#include "kxs/permissions.h"
#include "kxs/request_log.h"
#include "kxs/store/files.h"
#include "kxs/store/have.h"
#include "kxs/store/revisions.h"

namespace kxs::commands {

using kxlib::Result;
using kxlib::Status;
using kxproto::MsgKind;

namespace {

// Removes the file's rows; returns the digests its revisions used.
Result<std::set<std::string>> erase_rows(store::Tx& tx, const store::FileRow& file) {
    std::vector<std::string> used = KX_TRY(store::revision_digests_of_file(tx, file.id));
    KX_CHECK(store::forget_file_everywhere(tx, file.id));
    KX_CHECK(store::remove_revisions_of_file(tx, file.id));
    KX_CHECK(store::remove_file(tx, file));
    return std::set<std::string>(used.begin(), used.end());
}

}  // namespace

Status erase(Context& ctx, kxproto::EraseRequest req) {
    depot::RgxFilter rgx = KX_TRY(depot::RgxFilter::compile(req.rgx));
    std::vector<depot::PathSelector> selectors;
    const kxlib::MappingTable no_mapping;
    for (const std::string& path : req.arc_path_list) {
        auto selector = path.starts_with("//") ? depot::make_selector(path, no_mapping) : std::nullopt;
        if (!selector) return kxlib::fail(path + " -- not an archive path; erase takes archive paths only.");
        selectors.push_back(std::move(*selector));
    }

    auto tx = KX_TRY(ctx.meta.write());
    Rights rights = KX_TRY(load_rights(*tx, ctx.caller.id));
    std::vector<store::FileRow> chosen;
    std::set<std::int64_t> seen;
    for (const depot::PathSelector& selector : selectors) {
        bool any = false;
        for (store::FileRow& file : KX_TRY(depot::files_under(*tx, selector))) {
            if (!rights.sees(file.path)) continue;
            any = true;
            if (!rgx.matches(file.path)) continue;
            // Erasing cannot be undone: one file the caller may not erase stops the whole request.
            if (rights.level_on(file.path) < store::Level::Admin)
                return kxlib::fail("permission denied: user " + ctx.caller.name + " needs Admin on " + file.path +
                                   " to erase it.");
            if (seen.insert(file.id).second) chosen.push_back(std::move(file));
        }
        if (!any) return kxlib::fail(selector.given + " -- no such file in the depot.");
    }

    kxproto::EraseInfo info;
    std::set<std::string> digests;
    for (const store::FileRow& file : chosen) {
        // A file that is open, shelved or locked somewhere still carries
        // someone's work; it stays until that work is reverted or submitted.
        if (KX_TRY(store::file_in_use(*tx, file.id))) {
            info.unable_to_deleted_file_list.push_back(file.path);
            continue;
        }
        digests.merge(KX_TRY(erase_rows(*tx, file)));
        info.process_erasing_path_list.push_back(file.path);
    }
    depot::DroppedContents unused = KX_TRY(depot::drop_unreferenced(*tx, ctx.blobs, digests));
    KX_CHECK(tx->commit());
    depot::remove_contents(ctx, unused, "erase");
    return ctx.reply(MsgKind::Recv, kxlib::json::to_json(info));
}

}  // namespace kxs::commands
