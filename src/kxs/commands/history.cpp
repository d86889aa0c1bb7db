// history: every submitted revision of one file, with the change that made it.
// A file the caller holds less than Access on is answered as not in the depot.
#include "kxproto/history.h"
#include "kxs/commands/commands.h"
#include "kxs/depot/head_files.h"
#include "kxs/depot/selection.h"
#include "kxs/permissions.h"

namespace kxs::commands {

using kxlib::Status;
using kxproto::MsgKind;

Status history(Context& ctx, kxproto::HistoryRequest req) {
    if (req.max_number < 0) return kxlib::fail("max_number must not be negative.");
    if (req.offset < 0) return kxlib::fail("offset must not be negative.");
    if (!is_valid_arc_path(req.file)) return kxlib::fail(req.file + " -- not a valid archive file path.");
    auto tx = KX_TRY(ctx.meta.read());
    Rights rights = KX_TRY(load_rights(*tx, ctx.caller.id));
    auto file = KX_TRY(head_file(*tx, req.file));
    if (!file || !rights.sees(req.file)) return kxlib::fail(req.file + " -- no such file in the depot.");

    std::string sql =
        "SELECT r.rev, r.action, r.time, u.name, c.host, c.workspace_name, r.size, r.change_id, c.description "
        "FROM revisions r JOIN changes c ON c.id = r.change_id LEFT JOIN users u ON u.id = r.user_id "
        "WHERE r.file_id = ? ORDER BY r.rev";
    sql += req.descending ? " DESC LIMIT ? OFFSET ?" : " LIMIT ? OFFSET ?";
    kxproto::HistoryInfo info{req.file, {}};
    for (const Row& r : KX_TRY(tx->query(sql, {file->id, req.max_number, req.offset}))) {
        bool deleted = r.text(1) == "delete";
        info.history_version.push_back({r.integer(0), r.text(1), r.integer(2), r.text(3), r.text(4), r.text(5),
                                        deleted ? std::nullopt : std::optional<std::int64_t>(r.integer(6)),
                                        r.integer(7), r.text(8)});
    }
    return ctx.reply(MsgKind::Ok, kxlib::json::to_json(info));
}

}  // namespace kxs::commands
