// revert: takes files out of their pending lists. Local contents stay as
// they are; the client only marks reverted edits read-only again.
#include "kxproto/revert.h"
#include "kxs/commands/commands.h"
#include "kxs/commands/file_report.h"
#include "kxs/depot/opened_files.h"
#include "kxs/depot/workspace_access.h"
#include "kxs/store/files.h"
#include "kxs/store/locks.h"
#include "kxs/store/opened.h"

namespace kxs::commands {

using kxlib::Status;
using kxproto::MsgKind;

namespace {

using Reverted = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The reply: [archive path, operation] pairs as two-member arrays.
std::string reverted_json(const Reverted& reverted) {
    std::string out = "[";
    for (const auto& [path, op] : reverted) {
        if (out.size() > 1) out += ',';
        out += "[" + kxlib::json::to_json(path) + "," + kxlib::json::to_json(op) + "]";
    }
    return out + "]";
}

}  // namespace

Status revert(Context& ctx, kxproto::RevertRequest req) {
    Reverted reverted;
    // Unchanged mode sends only the files the client found unchanged, possibly none.
    if (req.path_list.empty() && req.pending_list.empty()) {
        if (req.unchanged) return ctx.reply(MsgKind::Ok, reverted_json(reverted));
        return kxlib::fail("no files to revert");
    }
    depot::RgxFilter rgx = KX_TRY(depot::RgxFilter::compile(req.rgx));
    auto tx = KX_TRY(ctx.meta.write());
    depot::BoundWorkspace ws = KX_TRY(depot::bind_workspace(*tx, ctx.caller, req.workspace));
    FileReport report;
    std::vector<store::OpenedFile> files =
        KX_TRY(pick_opened_into(*tx, ctx.caller, ws, req.path_list, req.pending_list, rgx, report));
    for (const store::OpenedFile& f : files) {
        std::string action(store::action_name(f.action));
        if (req.unchanged && f.action != store::FileAction::Edit) {
            report.refuse(f.path + " -- opened for " + action + ", not edit; left open.");
            continue;
        }
        KX_CHECK(store::close_opened(*tx, ws.item.id, f.file_id));
        // A lock lives only as long as the open it was taken through.
        KX_CHECK(store::release_lock_of_open(*tx, ws.item.id, f.file_id));
        KX_CHECK(store::drop_file_if_unused(*tx, f.file_id));
        reverted.emplace_back(f.path, std::move(action));
    }
    if (reverted.empty()) return kxlib::fail(report.failure("no opened files to revert."));
    KX_CHECK(tx->commit());
    KX_CHECK(report.send_warnings(ctx));
    return ctx.reply(MsgKind::Ok, reverted_json(reverted));
}

}  // namespace kxs::commands
