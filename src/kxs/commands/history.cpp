// history: every submitted revision of one file, with the change that made it.
// A file the caller holds less than Access on is answered as not in the depot.
#include "kxproto/history.h"
#include "kxs/commands/commands.h"
#include "kxs/depot/selection.h"
#include "kxs/permissions.h"
#include "kxs/store/files.h"
#include "kxs/store/revisions.h"

namespace kxs::commands {

using kxlib::Status;
using kxproto::MsgKind;

Status history(Context& ctx, kxproto::HistoryRequest req) {
    if (req.max_number < 0) return kxlib::fail("max_number must not be negative.");
    if (req.offset < 0) return kxlib::fail("offset must not be negative.");
    if (!depot::is_valid_arc_path(req.file)) return kxlib::fail(req.file + " -- not a valid archive file path.");
    auto tx = KX_TRY(ctx.meta.read());
    Rights rights = KX_TRY(load_rights(*tx, ctx.caller.id));
    auto file = KX_TRY(store::head_file(*tx, req.file));
    if (!file || !rights.sees(req.file)) return kxlib::fail(req.file + " -- no such file in the depot.");

    kxproto::HistoryInfo info{req.file, {}};
    for (store::HistoryRow& r : KX_TRY(store::file_history(*tx, file->id, req.descending, req.max_number, req.offset))) {
        bool deleted = r.action == store::FileAction::Delete;
        info.history_version.push_back({r.rev, std::string(store::action_name(r.action)), r.time, std::move(r.user),
                                        std::move(r.host), std::move(r.workspace),
                                        deleted ? std::nullopt : std::optional<std::int64_t>(r.size), r.change_id,
                                        std::move(r.description)});
    }
    return ctx.reply(MsgKind::Ok, kxlib::json::to_json(info));
}

}  // namespace kxs::commands
