// add, edit, delete and pending: opening files in pending lists and moving them.
#include <set>

#include "kxproto/add.h"
#include "kxproto/delete.h"
#include "kxproto/edit.h"
#include "kxproto/pending.h"
#include "kxs/commands/commands.h"
#include "kxs/commands/file_report.h"
#include "kxs/commands/recorded_syncs.h"
#include "kxs/depot/opened_files.h"
#include "kxs/depot/path_names.h"
#include "kxs/depot/pending_lists.h"
#include "kxs/depot/selection.h"
#include "kxs/depot/workspace_access.h"
#include "kxs/permissions.h"
#include "kxs/store/files.h"
#include "kxs/store/have.h"
#include "kxs/store/locks.h"
#include "kxs/store/opened.h"
#include "kxs/store/revisions.h"

namespace kxs::commands {

using kxlib::Result;
using kxlib::Status;
using kxproto::MsgKind;

namespace {

using store::action_name;
using Action = store::FileAction;
using store::RevisionRow;

// What one open request works with.
struct Opening {
    // The request's context and its write transaction; every lookup and open in this request goes
    // through them.
    Context& ctx;
    store::Tx& tx;
    depot::BoundWorkspace ws;
    Rights rights;
    depot::PendingList pending;
    Action action;
    // Gathers refusals and notes for all files. Failures are built from it, and warnings are sent
    // from it only after commit.
    FileReport report;
    // Ids of files already handled in this request, so a file named twice, or reached by
    // overlapping selectors, is opened once.
    std::set<std::int64_t> seen;
};

std::string permission_text(const Caller& caller, std::string_view path, store::Level needed) {
    return "permission denied: user " + caller.name + " needs " + std::string(level_name(needed)) + " on " +
           std::string(path) + ".";
}

// Checks that apply to every open, then records it. False when the file is
// left alone. A file whose row this request made (`fresh`) has nothing that
// refers to it yet: no opens, no lock, no have row.
Result<bool> open_one(Opening& o, const store::FileRow& file, const RevisionRow* head, bool fresh = false) {
    const Caller& caller = o.ctx.caller;
    // A fresh row has no other opens, lock or have row to check, so it is opened at once with base
    // revision 0.
    if (fresh) {
        KX_CHECK(store::open_file(o.tx, {o.ws.item.id, file.id, o.pending.id, o.action, caller.id, caller.host, 0}));
        return true;
    }
    // The workspace's own open wins. If it is the same action in the same pending list, the file
    // counts as opened and no row is written. If it is the same action in another list, the caller
    // is sent to pending. If it is a different action, the caller is sent to revert.
    if (auto mine = KX_TRY(store::opened_file(o.tx, o.ws.item.id, file.id))) {
        if (mine->action == o.action && mine->change_id == o.pending.id) return true;
        std::string held = file.path + " -- already opened for " + std::string(action_name(mine->action)) +
                           " in pending list " + std::to_string(mine->change_id);
        o.report.refuse(held + (mine->action == o.action ? "; move it with pending." : "; revert it first."));
        return false;
    }
    // Opens reported by openers_of, and a lock below, only add notes; neither stops the open.
    for (const store::Holder& other : KX_TRY(store::openers_of(o.tx, file.id)))
        o.report.note(file.path + " -- also opened for " + other.action_text() + " by " +
                      depot::holder_text(other.user, other.workspace_text()) + " in pending list " +
                      std::to_string(other.change_id) + ".");
    if (auto lock = KX_TRY(store::lock_of(o.tx, file.id)))
        o.report.note(file.path + " -- locked by " + depot::holder_text(lock->user, lock->workspace_text()) +
                      "; it cannot be submitted until the lock is released.");
    // The base is the revision this workspace has, falling back to head, or 0 with no head. For
    // example, with head 7 and have 5 the base is 5.
    std::int64_t base_rev = head ? head->rev : 0;
    if (auto have = KX_TRY(store::have_of(o.tx, o.ws.item.id, file.id))) base_rev = have->rev;
    KX_CHECK(store::open_file(o.tx, {o.ws.item.id, file.id, o.pending.id, o.action, caller.id, caller.host, base_rev}));
    return true;
}

// Whether the file may be opened at all: mapped here and writable for the caller.
bool may_open(Opening& o, const std::string& path) {
    // Mapping is checked before rights, so an unmapped file reports that first.
    if (!kxlib::resolve_pair(path, o.ws.table)) {
        o.report.refuse(path + " -- not mapped in workspace.");
        return false;
    }
    // Edit level is required whatever the action, add and delete included.
    if (o.rights.level_on(path) < store::Level::Edit) {
        o.report.refuse(permission_text(o.ctx.caller, path, store::Level::Edit));
        return false;
    }
    return true;
}

Result<Opening> begin(Context& ctx, store::Tx& tx, const std::string& workspace, std::int64_t pending, Action action) {
    depot::BoundWorkspace ws = KX_TRY(depot::bind_workspace(tx, ctx.caller, workspace));
    // Once the workspace id is known, the transaction serializes on that workspace's key, before
    // rights and the pending list are read.
    KX_CHECK(tx.serialize_on(store::WriteScope::narrow().workspace(ws.item.id)));
    Rights rights = KX_TRY(load_rights(tx, ctx.caller.id));
    depot::PendingList list = KX_TRY(depot::resolve_pending(tx, ctx.caller, ws.item.id, ws.item.name, pending));
    // Report and seen start empty for each request.
    return Opening{ctx, tx, std::move(ws), std::move(rights), list, action, {}, {}};
}

std::string nothing_opened(Action action) { return "no files were opened for " + std::string(action_name(action)) + "."; }

// Opens every file the selectors and rgx name for edit or delete. Files of a
// folder that cannot be opened (unmapped, never submitted, deleted) are passed
// over quietly; a named file says why.
Result<std::vector<store::FileRow>> open_existing(Opening& o, const std::vector<std::string>& paths,
                                                  const depot::RgxFilter& rgx) {
    std::vector<std::string> unmapped;
    // Paths that map to no selector are put in unmapped and refused together.
    std::vector<depot::PathSelector> selectors = depot::make_selectors(paths, o.ws.table, unmapped);
    o.report.refuse_all(std::move(unmapped));
    std::vector<store::FileRow> opened;
    for (const depot::PathSelector& selector : selectors) {
        bool named = false, filtered = false;
        // Lets the end of the loop tell whether this selector produced any refusal of its own.
        std::size_t refused_before = o.report.refusals.size();
        for (const store::FileRow& file : KX_TRY(depot::files_under(o.tx, selector))) {
            // Skipped without setting named, so an unseen file reads as absent.
            if (!o.rights.sees(file.path)) continue;  // answered as a path not in the depot
            if (!rgx.matches(file.path)) {
                filtered = true;
                continue;
            }
            std::optional<RevisionRow> head;
            // A head_rev of 0 means never submitted, so head stays empty.
            if (file.head_rev > 0) head = KX_TRY(store::revision_of(o.tx, file.id, file.head_rev));
            bool live = head && !head->is_delete();
            // Under a folder selector, deleted, never-submitted and unmapped files are passed over
            // without counting as named.
            if (selector.below && (!live || !kxlib::resolve_pair(file.path, o.ws.table))) continue;
            named = true;
            // A repeat counts as named, so no selector-level refusal follows, but it is not opened
            // again.
            if (!o.seen.insert(file.id).second) continue;
            if (!head) {
                o.report.refuse(file.path + " -- no such file in the depot.");
                continue;
            }
            if (!live) {
                o.report.refuse(file.path + " -- deleted at revision " + std::to_string(head->rev) +
                                "; open it for add instead.");
                continue;
            }
            if (!may_open(o, file.path)) continue;
            if (KX_TRY(open_one(o, file, &*head))) opened.push_back(file);
        }
        // The selector is refused as a whole only when nothing was named and no file under it was
        // refused. For example, if every file under "//a/..." fails the rgx, the message is "no
        // file matches the rgx".
        if (!named && o.report.refusals.size() == refused_before)
            o.report.refuse(selector.given + (filtered ? " -- no file matches the rgx." : " -- no such file in the depot."));
    }
    return opened;
}

// edit and delete: opens the existing files the request names for `action`
// and answers "Recv" with what reply(tx, opening, opened files) writes.
template <class Reply> Status open_named(Context& ctx, const kxproto::OpenRequest& req, Action action, Reply reply) {
    depot::RgxFilter rgx = KX_TRY(depot::RgxFilter::compile(req.rgx));
    KX_CHECK(wait_for_recorded_syncs(ctx, req.workspace));  // the base revision is the one the workspace has
    auto tx = KX_TRY(ctx.meta.write(store::WriteScope::narrow()));  // and its workspace's key once known
    Opening o = KX_TRY(begin(ctx, *tx, req.workspace, req.pending, action));
    std::vector<store::FileRow> opened = KX_TRY(open_existing(o, req.path_list, rgx));
    // The transaction is not committed on this path, so the opens written so far are not kept.
    if (opened.empty()) return kxlib::fail(o.report.failure(nothing_opened(action)));
    // The reply is built inside the transaction, before commit, so it can read have rows.
    std::string info = KX_TRY(reply(*tx, o, opened));
    KX_CHECK(tx->commit());
    // Warnings go out after the commit and before the Recv reply.
    KX_CHECK(o.report.send_warnings(ctx));
    return ctx.reply(MsgKind::Recv, info);
}

}  // namespace

Status add(Context& ctx, kxproto::AddRequest req) {
    depot::RgxFilter rgx = KX_TRY(depot::RgxFilter::compile(req.rgx));
    auto tx = KX_TRY(ctx.meta.write());
    Opening o = KX_TRY(begin(ctx, *tx, req.workspace, req.pending, Action::Add));
    depot::NewFileNames names(*tx);
    // Shared by every add_file call in this loop.
    std::set<std::string, std::less<>> indexed;  // folder names this request recorded
    std::vector<std::string> opened;
    bool filtered = false;
    // The order is validity, then rgx, then duplicate, then rights, then live head, then name
    // checks. A path that fails the rgx only sets filtered and is never refused.
    for (const std::string& path : req.arc_file_list) {
        if (!depot::is_valid_arc_path(path)) {
            o.report.refuse(path + " -- not a valid archive path.");
            continue;
        }
        if (!rgx.matches(path)) {
            filtered = true;
            continue;
        }
        auto existing = KX_TRY(depot::find_file(*tx, path, false));
        // seen holds ids recorded below, whether the row was found or just added.
        if (existing && o.seen.contains(existing->id)) continue;  // named twice
        if (!may_open(o, path)) continue;
        std::optional<RevisionRow> head;
        if (existing && existing->head_rev > 0) head = KX_TRY(store::revision_of(*tx, existing->id, existing->head_rev));
        // A file whose head is a delete, or which was never submitted, may be added again. A live
        // head is refused.
        if (head && !head->is_delete()) {
            o.report.refuse(path + " -- already in the depot at revision " + std::to_string(head->rev) +
                            "; open it for edit instead.");
            continue;
        }
        if (auto refusal = KX_TRY(names.refusal(path))) {
            o.report.refuse(std::move(*refusal));
            continue;
        }
        // A new row has head_rev 0. Existing rows are reused, so a deleted file keeps its id.
        store::FileRow file =
            existing ? *existing : store::FileRow{KX_TRY(store::add_file(*tx, path, &indexed)), path, 0};
        o.seen.insert(file.id);
        // fresh is true only for a row made here, which skips the checks in open_one.
        if (KX_TRY(open_one(o, file, head ? &*head : nullptr, !existing))) opened.push_back(path);
    }
    // The rgx message is chosen whenever any path was filtered out, even if others were refused.
    if (opened.empty())
        return kxlib::fail(o.report.failure(filtered ? "no files were opened for add: none matches the rgx."
                                                     : nothing_opened(Action::Add)));
    KX_CHECK(tx->commit());
    KX_CHECK(o.report.send_warnings(ctx));
    // Unlike edit and delete, add answers with Ok.
    return ctx.reply(MsgKind::Ok, kxlib::json::to_json(kxproto::AddInfo{o.pending.id, std::move(opened)}));
}

Status edit(Context& ctx, kxproto::OpenRequest req) {
    auto reply = [](store::Tx&, const Opening& o, const std::vector<store::FileRow>& opened) -> Result<std::string> {
        kxproto::EditInfo info{o.pending.id, {}};
        for (const store::FileRow& f : opened) info.arc_file_list.push_back(f.path);
        return kxlib::json::to_json(info);
    };
    return open_named(ctx, req, Action::Edit, reply);
}

Status delete_files(Context& ctx, kxproto::OpenRequest req) {
    auto reply = [](store::Tx& tx, const Opening& o, const std::vector<store::FileRow>& opened) -> Result<std::string> {
        kxproto::DeleteInfo info{o.pending.id, {}};
        for (const store::FileRow& f : opened) {
            kxproto::DeleteItem item{f.path, std::nullopt, std::nullopt};
            // client_file is set only when the path still resolves through the workspace's
            // mapping.
            if (auto pair = kxlib::resolve_pair(f.path, o.ws.table)) item.client_file = pair->second;
            // The client deletes its copy only when it still carries the time it
            // reported after syncing; a file never synced here has none.
            if (auto have = KX_TRY(store::have_of(tx, o.ws.item.id, f.id))) item.mod_time = have->mod_time;
            info.delete_item_list.push_back(std::move(item));
        }
        return kxlib::json::to_json(info);
    };
    return open_named(ctx, req, Action::Delete, reply);
}

Status pending(Context& ctx, kxproto::PendingRequest req) {
    // At least one of paths or pending lists must be named.
    if (req.path_list.empty() && req.pendinglist.empty())
        return kxlib::fail("no files to move: name paths or pending lists.");
    depot::RgxFilter rgx = KX_TRY(depot::RgxFilter::compile(req.rgx));
    auto tx = KX_TRY(ctx.meta.write());
    depot::BoundWorkspace ws = KX_TRY(depot::bind_workspace(*tx, ctx.caller, req.workspace));
    FileReport report;
    std::vector<store::OpenedFile> files =
        KX_TRY(pick_opened_into(*tx, ctx.caller, ws, req.path_list, req.pendinglist, rgx, report));
    if (files.empty()) return kxlib::fail(report.failure("no opened files to move."));
    // The target is resolved only after some opened file was picked.
    depot::PendingList target = KX_TRY(depot::resolve_pending(*tx, ctx.caller, ws.item.id, ws.item.name,
                                                              req.new_pending));
    kxproto::PendingInfo info{target.id, {}};
    std::vector<std::int64_t> ids;
    for (const store::OpenedFile& f : files) {
        ids.push_back(f.file_id);
        info.arc_file_list.push_back(f.path);
    }
    // Opens and their locks move to the target together, so a lock stays with the open it was
    // taken through.
    KX_CHECK(store::move_opened(*tx, ws.item.id, ids, target.id));
    KX_CHECK(store::move_locks(*tx, ws.item.id, ids, target.id));
    KX_CHECK(tx->commit());
    return ctx.reply(MsgKind::Ok, kxlib::json::to_json(info));
}

}  // namespace kxs::commands
