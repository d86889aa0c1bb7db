// lock and unlock. A lock is taken through the pending list a file is open
// in, and keeps everyone else from submitting the file until it is released.
#include <memory>
#include <set>

#include "kxproto/lock.h"
#include "kxs/commands/commands.h"
#include "kxs/commands/file_report.h"
#include "kxs/depot/opened_files.h"
#include "kxs/depot/pending_lists.h"
#include "kxs/depot/workspace_access.h"
#include "kxs/permissions.h"
#include "kxs/store/locks.h"

namespace kxs::commands {

using kxlib::Result;
using kxlib::Status;
using kxproto::MsgKind;

namespace {

using store::Holder;
using store::lock_of;

std::string held_by(const Holder& lock) {
    return "locked by " + depot::holder_text(lock.user, lock.workspace_text()) + " (pending list " +
           std::to_string(lock.change_id) + ")";
}

// What lock and unlock both start from, in this order: the request's own
// check, the filter, a write transaction, the workspace and the caller's rights.
struct LockScope {
    depot::RgxFilter rgx;
    std::unique_ptr<store::Tx> tx;
    depot::BoundWorkspace ws;
    Rights rights;
};

template <class Request> Result<LockScope> open_lock_scope(Context& ctx, const Request& req) {
    if (req.path_list.empty() && req.pending_list.empty()) return kxlib::fail("no files to lock");
    depot::RgxFilter rgx = KX_TRY(depot::RgxFilter::compile(req.rgx));
    auto tx = KX_TRY(ctx.meta.write());
    depot::BoundWorkspace ws = KX_TRY(depot::bind_workspace(*tx, ctx.caller, req.workspace));
    Rights rights = KX_TRY(load_rights(*tx, ctx.caller.id));
    return LockScope{std::move(rgx), std::move(tx), std::move(ws), std::move(rights)};
}

// The files unlock may release: the caller's opens in the pending lists, and
// every depot file under the paths that carries a lock. Files the caller may
// not see are left out as if they did not exist.
struct Candidate {
    std::int64_t file_id = 0;
    std::string path;
};

Result<std::vector<Candidate>> unlock_candidates(store::Tx& tx, const Caller& caller, const depot::BoundWorkspace& ws,
                                                 const Rights& rights, const kxproto::UnlockRequest& req,
                                                 const depot::RgxFilter& rgx, FileReport& report) {
    std::vector<Candidate> files;
    std::set<std::int64_t> seen;
    std::vector<std::string> problems;
    std::vector<store::OpenedFile> opened = KX_TRY(depot::pick_opened(tx, caller, ws, {}, req.pending_list, rgx,
                                                                      problems, &rights));
    for (const store::OpenedFile& f : opened)
        if (KX_TRY(lock_of(tx, f.file_id)) && seen.insert(f.file_id).second) files.push_back({f.file_id, f.path});
    for (const depot::PathSelector& selector : depot::make_selectors(req.path_list, ws.table, problems)) {
        bool any = false;
        for (const store::FileRow& file : KX_TRY(depot::files_under(tx, selector))) {
            if (!rights.sees(file.path) || !rgx.matches(file.path) || !KX_TRY(lock_of(tx, file.id))) continue;
            any = true;
            if (seen.insert(file.id).second) files.push_back({file.id, file.path});
        }
        if (!any) problems.push_back(selector.given + " -- not locked.");
    }
    report.refuse_all(std::move(problems));
    return files;
}

}  // namespace

Status lock(Context& ctx, kxproto::LockRequest req) {
    auto [rgx, tx, ws, rights] = KX_TRY(open_lock_scope(ctx, req));
    FileReport report;
    std::vector<store::OpenedFile> files =
        KX_TRY(pick_opened_into(*tx, ctx.caller, ws, req.path_list, req.pending_list, rgx, report, &rights));
    std::vector<std::string> locked;
    for (const store::OpenedFile& f : files) {
        if (rights.level_on(f.path) < store::Level::Edit) {
            report.refuse("permission denied: user " + ctx.caller.name + " needs Edit on " + f.path + ".");
            continue;
        }
        if (auto holder = KX_TRY(lock_of(*tx, f.file_id))) {
            if (holder->user_id == ctx.caller.id && holder->workspace_id == ws.item.id) {
                locked.push_back(f.path);  // already ours
            } else {
                report.refuse(f.path + " -- " + held_by(*holder) + ".");
            }
            continue;
        }
        KX_CHECK(store::take_lock(*tx, {f.file_id, ws.item.id, ctx.caller.id, f.change_id, ctx.caller.host}));
        locked.push_back(f.path);
    }
    if (locked.empty()) return kxlib::fail(report.failure("no files were locked."));
    KX_CHECK(tx->commit());
    KX_CHECK(report.send_warnings(ctx));
    return ctx.reply(MsgKind::Ok, kxlib::json::to_json(locked));
}

Status unlock(Context& ctx, kxproto::UnlockRequest req) {
    auto [rgx, tx, ws, rights] = KX_TRY(open_lock_scope(ctx, req));
    FileReport report;
    std::vector<Candidate> files = KX_TRY(unlock_candidates(*tx, ctx.caller, ws, rights, req, rgx, report));
    std::vector<std::string> unlocked;
    for (const Candidate& f : files) {
        auto holder = KX_TRY(lock_of(*tx, f.file_id));
        if (!holder) {
            report.refuse(f.path + " -- not locked.");
            continue;
        }
        // A user's own lock goes from any of the user's workspaces; anyone
        // else's only by force, and only for an Admin of the file.
        if (holder->user_id != ctx.caller.id) {
            if (!req.force) {
                report.refuse(f.path + " -- " + held_by(*holder) + "; only an Admin can remove it, with force.");
                continue;
            }
            if (rights.level_on(f.path) < store::Level::Admin) {
                report.refuse("permission denied: user " + ctx.caller.name + " needs Admin on " + f.path +
                              " to remove the lock of " +
                                  depot::holder_text(holder->user, holder->workspace_text()) + ".");
                continue;
            }
        }
        KX_CHECK(store::release_lock(*tx, f.file_id));
        unlocked.push_back(f.path);
    }
    if (unlocked.empty()) return kxlib::fail(report.failure("no files were unlocked."));
    KX_CHECK(tx->commit());
    KX_CHECK(report.send_warnings(ctx));
    return ctx.reply(MsgKind::Ok, kxlib::json::to_json(unlocked));
}

}  // namespace kxs::commands
