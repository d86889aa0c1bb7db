// status: how each named file stands in the depot and in the caller's workspace.
#include <set>

#include "kxproto/status.h"
#include "kxs/commands/commands.h"
#include "kxs/commands/file_report.h"
#include "kxs/commands/recorded_syncs.h"
#include "kxs/depot/opened_files.h"
#include "kxs/depot/selection.h"
#include "kxs/depot/workspace_access.h"
#include "kxs/permissions.h"
#include "kxs/store/have.h"
#include "kxs/store/locks.h"
#include "kxs/store/opened.h"
#include "kxs/store/revisions.h"

namespace kxs::commands {

using kxlib::Result;
using kxlib::Status;
using kxproto::MsgKind;

namespace {

using store::Holder;

// Answers the status command by turning the request's paths into selectors and listing, for each,
// the depot files under it that the caller may read. Each file becomes one StatusItem built by
// status_of from its openers, its lock, the workspace's have row and its revisions. All reads go
// through one read transaction, opened after the workspace's recorded syncs have been waited for.
// Paths that are unmapped, unreadable or match nothing are collected in a FileReport. A file
// matched by several selectors is reported once.
kxproto::HostItem host_item(const Holder& h) { return {h.user_id, h.user, h.host, h.workspace_text()}; }

Result<kxproto::StatusItem> status_of(store::Tx& tx, const Caller& caller, const depot::BoundWorkspace& ws,
                                      const store::FileRow& file,
                                      const std::vector<Holder>& openers) {
    kxproto::StatusItem item;
    item.arc_file = file.path;
    // Left unset when the workspace's mapping gives the file no client path.
    if (auto pair = kxlib::resolve_pair(file.path, ws.table)) item.client_file = pair->second;
    for (const Holder& h : openers) {
        // Only the caller's own opening in this workspace fills the self fields; openings by other
        // users or from other workspaces fill the three parallel other lists, index by index.
        if (h.workspace_id == ws.item.id && h.user_id == caller.id) {
            item.self_edit_pending = h.change_id;
            item.self_edit_op = h.action_text();
            continue;
        }
        // The other lists are created at the first such opener, so they stay absent rather than
        // empty when nobody else has the file open.
        if (!item.other_edit_pending_list) {
            item.other_edit_pending_list.emplace();
            item.other_edit_op_list.emplace();
            item.other_edit_host_item_list.emplace();
        }
        item.other_edit_pending_list->push_back(h.change_id);
        item.other_edit_op_list->push_back(h.action_text());
        item.other_edit_host_item_list->push_back(host_item(h));
    }
    if (auto lock = KX_TRY(store::lock_of(tx, file.id))) {
        // Same rule as for openers: a lock counts as the caller's only when both the user and the
        // workspace match.
        if (lock->workspace_id == ws.item.id && lock->user_id == caller.id) {
            item.self_lock_pending = lock->change_id;
        } else {
            item.other_lock_pending = lock->change_id;
            item.other_lock_host_item = host_item(*lock);
        }
    }
    item.version_count = file.head_rev;
    // Digest, size and change describe the revision the workspace holds (the
    // head when it holds none), so a client can tell whether its copy changed.
    std::int64_t shown_rev = file.head_rev;
    // Example: head #5 and the workspace holds #3. Version becomes 3, and hash, size, change and
    // submit_time come from #3. Version_count stays 5, and last_is_deleted follows #5.
    if (auto have = KX_TRY(store::have_of(tx, ws.item.id, file.id))) {
        item.version = have->rev;
        item.mod_time = have->mod_time;
        shown_rev = have->rev;
    }
    if (file.head_rev > 0) {
        auto head = KX_TRY(store::revision_of(tx, file.id, file.head_rev));
        if (head) item.last_is_deleted = head->is_delete();
    }
    if (shown_rev > 0) {
        if (auto rev = KX_TRY(store::revision_of(tx, file.id, shown_rev))) {
            // A deleted revision has no content, so hash and size stay unset while change and time
            // are still given.
            if (!rev->is_delete()) {
                item.hash = rev->digest;
                item.size = static_cast<std::uint64_t>(rev->size);
            }
            item.change = rev->change_id;
            // Falls back to the revision's own time when no submit time is stored.
            item.submit_time = rev->submit_time ? *rev->submit_time : rev->time;
        }
    }
    return item;
}

}  // namespace

Status status(Context& ctx, kxproto::StatusRequest req) {
    if (req.path_list.empty()) return kxlib::fail("no files to check status");
    depot::RgxFilter rgx = KX_TRY(depot::RgxFilter::compile(req.rgx));
    KX_CHECK(wait_for_recorded_syncs(ctx, req.workspace));
    auto tx = KX_TRY(ctx.meta.read());
    depot::BoundWorkspace ws = KX_TRY(depot::bind_workspace(*tx, ctx.caller, req.workspace));
    Rights rights = KX_TRY(load_rights(*tx, ctx.caller.id));
    FileReport report;
    std::vector<std::string> unmapped;
    std::vector<depot::PathSelector> selectors = depot::make_selectors(req.path_list, ws.table, unmapped);
    // Paths the workspace does not map yield no selector; they are only reported.
    report.refuse_all(std::move(unmapped));

    std::vector<kxproto::StatusItem> items;
    std::set<std::int64_t> seen;
    for (const depot::PathSelector& selector : selectors) {
        // A path the caller may not see gets the answer of a path not in the depot.
        if (!selector.below && rights.sees(selector.arc) && rights.level_on(selector.arc) < store::Level::Read) {
            report.refuse("permission denied: user " + ctx.caller.name + " needs Read on " + selector.arc + ".");
            continue;
        }
        // Set even for a file an earlier selector already reported, so overlapping paths do not
        // produce a false "no such file".
        bool any = false;
        for (const store::FileRow& file : KX_TRY(depot::files_under(*tx, selector))) {
            if (!rgx.matches(file.path) || rights.level_on(file.path) < store::Level::Read) continue;
            std::vector<Holder> openers = KX_TRY(store::openers_of(*tx, file.id));
            // A file never submitted exists only while someone has it open.
            if (file.head_rev == 0 && openers.empty()) continue;
            any = true;
            if (!seen.insert(file.id).second) continue;
            items.push_back(KX_TRY(status_of(*tx, ctx.caller, ws, file, openers)));
        }
        if (!any) report.refuse(selector.given + " -- no such file in the depot.");
    }
    // Fails only when no selector yielded a file, with the collected refusals folded into the
    // failure text. Otherwise they go out as warnings ahead of the Ok reply.
    if (items.empty()) return kxlib::fail(report.failure("no such files in the depot."));
    KX_CHECK(report.send_warnings(ctx));
    return ctx.reply(MsgKind::Ok, kxlib::json::to_json(items));
}

}  // namespace kxs::commands
