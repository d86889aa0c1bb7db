// submit: the opened files of a pending list become one submitted change.
//
// The files are chosen and checked in a read transaction; the upload streams
// with no transaction open; then one write transaction re-checks what could
// have changed meanwhile and records the change, its revisions, the have-list
// and the released opened rows and locks. Files opened for delete take part
// without an upload: the client has no local copy of them to send.
#include <algorithm>
#include <chrono>
#include <map>

#include "kxlib/platform/platform.h"
#include "kxproto/submit.h"
#include "kxs/commands/commands.h"
#include "kxs/commands/recorded_syncs.h"
#include "kxs/depot/have_guard.h"
#include "kxs/depot/opened_files.h"
#include "kxs/depot/path_names.h"
#include "kxs/depot/pending_lists.h"
#include "kxs/depot/selection.h"
#include "kxs/depot/upload.h"
#include "kxs/depot/workspace_access.h"
#include "kxs/permissions.h"
#include "kxs/store/changes.h"
#include "kxs/store/files.h"
#include "kxs/store/have.h"
#include "kxs/store/locks.h"
#include "kxs/store/opened.h"
#include "kxs/store/revisions.h"

namespace kxs::commands {

using kxlib::Result;
using kxlib::Status;
using kxproto::KxMsg;
using kxproto::MsgKind;

namespace {

using store::FileAction;

struct SubmitFile {
    std::int64_t id = 0;
    std::string path;
    FileAction action = FileAction::Add;
    std::int64_t modified = 0;
    std::string digest;  // empty for a deletion
};

struct SubmitPlan {
    depot::BoundWorkspace ws;
    std::int64_t pending = 0;
    std::vector<SubmitFile> files;  // in path order; uploads first in the order they are named
};

bool is_upload(const SubmitFile& f) { return f.action != FileAction::Delete; }

// The files open in the pending list, with how the depot and the workspace hold them, by file id.
using OpenedStates = std::map<std::int64_t, store::OpenedAtHead>;

Result<OpenedStates> opened_states(store::Tx& tx, std::int64_t workspace_id, std::int64_t pending) {
    OpenedStates states;
    for (store::OpenedAtHead& o : KX_TRY(store::opened_at_head(tx, workspace_id, pending)))
        states.emplace(o.file_id, std::move(o));
    return states;
}

// Texts naming every file whose workspace revision is not the head revision.
std::vector<std::string> out_of_date(const OpenedStates& states, const std::vector<SubmitFile>& files) {
    std::vector<std::string> problems;
    for (const SubmitFile& f : files) {
        auto state = states.find(f.id);
        std::int64_t head_rev = state != states.end() ? state->second.head_rev : 0;
        std::int64_t have_rev = state != states.end() ? state->second.have_rev.value_or(0) : 0;
        bool head_deleted = head_rev == 0 || (state != states.end() && state->second.head_action == FileAction::Delete);
        bool stale = f.action == FileAction::Add ? !head_deleted && have_rev != head_rev : have_rev != head_rev;
        if (stale)
            problems.push_back(f.path + " -- this workspace has revision #" + std::to_string(have_rev) +
                               " but the head revision is #" + std::to_string(head_rev) +
                               "; sync first, or submit with ignore_version.");
    }
    return problems;
}

// Texts naming who holds a lock on any of the files, other than this workspace's user.
Result<std::vector<std::string>> lock_holders(store::Tx& tx, const Caller& caller, std::int64_t workspace_id,
                                              const std::vector<SubmitFile>& files) {
    std::vector<std::int64_t> ids;
    for (const SubmitFile& f : files) ids.push_back(f.id);
    std::map<std::int64_t, store::FileLock> locks;
    for (store::FileLock& l : KX_TRY(store::locks_on_files(tx, ids))) locks.emplace(l.file_id, std::move(l));
    std::vector<std::string> holders;
    for (const SubmitFile& f : files) {
        auto lock = locks.find(f.id);
        if (lock == locks.end()) continue;
        const store::FileLock& l = lock->second;
        if (l.user_id == caller.id && l.workspace_id == workspace_id) continue;
        holders.push_back(f.path + " -- locked by " + depot::holder_text(l.user, l.workspace) + " on host " + l.host +
                          ".");
    }
    return holders;
}

Result<SubmitPlan> plan_submit(Context& ctx, const kxproto::SubmitRequest& req) {
    KX_CHECK(wait_for_recorded_syncs(ctx, req.workspace));
    auto tx = KX_TRY(ctx.meta.read());
    SubmitPlan plan;
    plan.ws = KX_TRY(depot::bind_workspace(*tx, ctx.caller, req.workspace));
    const std::int64_t ws_id = plan.ws.item.id;
    if (req.pending == -1) {
        auto id = KX_TRY(store::default_pending_of(*tx, ctx.caller.id, ws_id));
        if (!id) return kxlib::fail("no opened files to submit.");
        plan.pending = *id;
    } else {
        plan.pending = KX_TRY(depot::resolve_pending(*tx, ctx.caller, ws_id, plan.ws.item.name, req.pending)).id;
    }
    Rights rights = KX_TRY(load_rights(*tx, ctx.caller.id));
    depot::RgxFilter rgx = KX_TRY(depot::RgxFilter::compile(req.rgx));
    std::vector<depot::PathSelector> selectors;
    for (const std::string& given : req.path_list) {
        auto sel = depot::make_selector(given, plan.ws.table);
        if (!sel) return kxlib::fail(given + " -- not mapped in workspace " + plan.ws.item.name + ".");
        selectors.push_back(std::move(*sel));
    }

    std::vector<store::OpenedAtHead> opened = KX_TRY(store::opened_at_head(*tx, ws_id, plan.pending));
    OpenedStates states;
    for (store::OpenedAtHead& o : opened) {
        if (!selectors.empty() &&
            std::none_of(selectors.begin(), selectors.end(),
                         [&](const depot::PathSelector& s) { return s.matches(o.path); }))
            continue;
        if (!rgx.matches(o.path)) continue;
        if (rights.level_on(o.path) < store::Level::Write)
            return kxlib::fail("permission denied: user " + ctx.caller.name + " needs Write on " + o.path + ".");
        plan.files.push_back({o.file_id, o.path, o.action, 0, {}});
        states.emplace(o.file_id, std::move(o));
    }
    if (plan.files.empty()) return kxlib::fail("no opened files to submit.");
    // A file opened for add before the depot refused such names is checked
    // again as it becomes a file.
    depot::NewFileNames names(*tx);
    for (const SubmitFile& f : plan.files)
        if (f.action == FileAction::Add)
            if (auto refusal = KX_TRY(names.refusal(f.path))) return kxlib::fail(*refusal);
    if (!req.ignore_version) {
        auto stale = out_of_date(states, plan.files);
        if (!stale.empty()) return kxlib::fail(stale.front() + (stale.size() > 1 ? " (and " +
                                               std::to_string(stale.size() - 1) + " more files)" : ""));
    }
    std::stable_partition(plan.files.begin(), plan.files.end(), is_upload);
    return plan;
}

// Receives the announcements and the missing contents, in list order.
Status receive_uploads(Context& ctx, depot::UploadSession& session, std::vector<SubmitFile>& uploads,
                       const std::vector<std::optional<std::string>>& digests, const std::vector<bool>& present) {
    for (std::size_t i = 0; i < uploads.size(); ++i) {
        KxMsg msg = KX_TRY(ctx.receive());
        if (msg.mf != MsgKind::Send) return kxlib::fail("expected the announcement of " + uploads[i].path + ".");
        auto item = KX_TRY(kxproto::decode_json<kxproto::SubmitFileItem>(msg.detail));
        if (item.id != uploads[i].id || !digests[i] || item.hash != *digests[i])
            return kxlib::fail("the announcement of " + uploads[i].path + " does not match the file list.");
        uploads[i].digest = item.hash;
        uploads[i].modified = item.modified;
        if (!present[i]) KX_CHECK(session.receive(item.hash));
    }
    return {};
}

// The one transaction of the submit. Returns the change number.
Result<std::int64_t> commit_change(Context& ctx, depot::UploadSession& session, const SubmitPlan& plan,
                                   const kxproto::SubmitRequest& req) {
    const std::int64_t ws_id = plan.ws.item.id;
    const std::int64_t now = kxlib::platform::now_ms();
    store::WriteScope scope = store::WriteScope::narrow().workspace(ws_id);
    for (const SubmitFile& f : plan.files) scope.file(f.id);
    auto tx = KX_TRY(ctx.meta.write(scope));
    const auto began = std::chrono::steady_clock::now();

    // What may have changed while the contents arrived.
    auto list = KX_TRY(store::change_of(*tx, plan.pending));
    if (!list || list->status != store::ChangeStatus::Pending)
        return kxlib::fail("pending list " + std::to_string(plan.pending) + " changed during the submit.");
    OpenedStates states = KX_TRY(opened_states(*tx, ws_id, plan.pending));
    for (const SubmitFile& f : plan.files) {
        auto state = states.find(f.id);
        if (state == states.end() || state->second.action != f.action)
            return kxlib::fail(f.path + " -- no longer opened for " + std::string(store::action_name(f.action)) +
                               " in pending list " + std::to_string(plan.pending) + ".");
    }
    if (!req.ignore_version) {
        auto stale = out_of_date(states, plan.files);
        if (!stale.empty()) return kxlib::fail(stale.front());
    }
    auto holders = KX_TRY(lock_holders(*tx, ctx.caller, ws_id, plan.files));
    if (!holders.empty()) return kxlib::fail(holders.front());

    // The pending list becomes the change when every file of it goes in;
    // otherwise the rest stays pending and the change takes a new number.
    std::int64_t left = KX_TRY(store::count_opened_in(*tx, plan.pending));
    std::string description = req.desc.empty() ? list->description : req.desc;
    std::int64_t change = plan.pending;
    if (left == static_cast<std::int64_t>(plan.files.size())) {
        KX_CHECK(store::mark_submitted(*tx, change, description, ctx.caller.host, now));
        KX_CHECK(store::clear_default_pending(*tx, change));
    } else {
        change = KX_TRY(store::add_change(*tx, {store::ChangeStatus::Submitted, description, ctx.caller.id, ws_id,
                                                plan.ws.item.name, ctx.caller.host, now, now}));
    }

    std::vector<std::string> digests;
    for (const SubmitFile& f : plan.files)
        if (is_upload(f)) digests.push_back(f.digest);
    KX_CHECK(session.record_blobs(*tx, digests));

    std::vector<store::NewRevision> revisions;
    std::vector<std::int64_t> ids;
    std::vector<store::HaveRow> held;
    for (const SubmitFile& f : plan.files) {
        std::int64_t rev = states.at(f.id).head_rev + 1;
        store::NewRevision r{f.id, rev, change, f.action, std::nullopt, 0, now, ctx.caller.id};
        if (is_upload(f)) {
            r.digest = f.digest;
            r.size = static_cast<std::int64_t>(KX_TRY(depot::digest_declared_size(f.digest)));
            held.push_back({f.id, rev, f.modified});
        }
        revisions.push_back(std::move(r));
        ids.push_back(f.id);
    }
    KX_CHECK(store::add_revisions(*tx, revisions));
    KX_CHECK(store::advance_heads(*tx, ids));
    KX_CHECK(store::record_have(*tx, ws_id, held));
    KX_CHECK(store::forget_deleted_by(*tx, ws_id, change));
    KX_CHECK(store::close_submitted(*tx, ws_id, change));
    KX_CHECK(store::release_submitted_locks(*tx, ws_id, ctx.caller.id, change));
    // A transaction this long may have kept the renewal of this process's
    // leases (other uploads' pins, syncs' holds) waiting past their expiry.
    // Only where writers go one at a time: elsewhere other holders' leases
    // may be ending beside it, row by row in another order.
    depot::LeaseKeeper& leases = ctx.depot.leases();
    if (tx->dialect() == store::Dialect::SQLite && std::chrono::steady_clock::now() - began >= leases.times().ttl / 3)
        KX_CHECK(leases.renew_in(*tx));
    KX_CHECK(tx->commit());
    session.committed();
    return change;
}

}  // namespace

Status submit(Context& ctx, kxproto::SubmitRequest req) {
    SubmitPlan plan = KX_TRY(plan_submit(ctx, req));

    std::vector<SubmitFile> uploads;
    std::vector<kxproto::IdPath> named;
    for (const SubmitFile& f : plan.files)
        if (is_upload(f)) {
            uploads.push_back(f);
            named.push_back({f.id, f.path});
        }
    KX_CHECK(ctx.reply(MsgKind::Recv, kxlib::json::to_json(named)));

    auto digests = KX_TRY(depot::recv_digest_list(ctx));
    if (digests.size() != uploads.size())
        return kxlib::fail("the digest list names " + std::to_string(digests.size()) + " files, the file list " +
                           std::to_string(uploads.size()) + ".");
    {
        auto tx = KX_TRY(ctx.meta.read());
        auto holders = KX_TRY(lock_holders(*tx, ctx.caller, plan.ws.item.id, plan.files));
        if (!holders.empty()) return depot::refuse_upload(ctx, holders);
    }
    depot::UploadSession session(ctx);
    std::vector<bool> present = KX_TRY(session.answer_present(digests));
    KX_CHECK(receive_uploads(ctx, session, uploads, digests, present));

    // The digests the client announced, for the files in the plan.
    std::size_t next = 0;
    for (SubmitFile& f : plan.files)
        if (is_upload(f)) f = uploads[next++];
    KX_CHECK(session.publish());
    std::int64_t change = KX_TRY(commit_change(ctx, session, plan, req));

    kxproto::InfoHeader reply{change, "submit", {}};
    for (const SubmitFile& f : plan.files) reply.path_list.push_back(f.path);
    return ctx.reply(MsgKind::Recv, kxlib::json::to_json(reply));
}

}  // namespace kxs::commands
