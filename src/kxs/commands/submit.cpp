// submit: the opened files of a pending list become one submitted change.
//
// The files are chosen and checked in a read transaction; the upload streams
// with no transaction open; then one write transaction re-checks what could
// have changed meanwhile and records the change, its revisions, the have-list
// and the released opened rows and locks. Files opened for delete take part
// without an upload: the client has no local copy of them to send.
#include <algorithm>

#include "kxlib/platform/platform.h"
#include "kxproto/submit.h"
#include "kxs/commands/commands.h"
#include "kxs/depot/have_guard.h"
#include "kxs/depot/opened_files.h"
#include "kxs/depot/path_names.h"
#include "kxs/depot/pending_lists.h"
#include "kxs/depot/selection.h"
#include "kxs/depot/upload.h"
#include "kxs/depot/workspace_access.h"
#include "kxs/permissions.h"

namespace kxs::commands {

using kxlib::Result;
using kxlib::Status;
using kxproto::KxMsg;
using kxproto::MsgKind;

namespace {

struct SubmitFile {
    std::int64_t id = 0;
    std::string path;
    std::string action;  // 'add', 'edit' or 'delete'
    std::int64_t modified = 0;
    std::string digest;  // empty for a deletion
};

struct SubmitPlan {
    BoundWorkspace ws;
    std::int64_t pending = 0;
    std::vector<SubmitFile> files;  // in path order; uploads first in the order they are named
};

bool is_upload(const SubmitFile& f) { return f.action != "delete"; }

// The workspace's default pending list, or nothing when the caller has none.
Result<std::optional<std::int64_t>> default_pending(Tx& tx, const Caller& caller, std::int64_t workspace_id) {
    auto row = KX_TRY(tx.query_one("SELECT change_id FROM default_pending WHERE user_id = ? AND workspace_id = ?",
                                   {caller.id, workspace_id}));
    if (!row) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(row->integer(0));
}

// Texts naming every file whose workspace revision is not the head revision.
Result<std::vector<std::string>> out_of_date(Tx& tx, std::int64_t workspace_id, const std::vector<SubmitFile>& files) {
    std::vector<std::string> problems;
    for (const SubmitFile& f : files) {
        auto head = KX_TRY(tx.query_one(
            "SELECT f.head_rev, r.action FROM files f LEFT JOIN revisions r ON r.file_id = f.id AND r.rev = f.head_rev "
            "WHERE f.id = ?",
            {f.id}));
        std::int64_t head_rev = head ? head->integer(0) : 0;
        auto have = KX_TRY(tx.query_one("SELECT rev FROM have WHERE workspace_id = ? AND file_id = ?",
                                        {workspace_id, f.id}));
        std::int64_t have_rev = have ? have->integer(0) : 0;
        bool head_deleted = head_rev == 0 || (head && head->text(1) == "delete");
        bool stale = f.action == "add" ? !head_deleted && have_rev != head_rev : have_rev != head_rev;
        if (stale)
            problems.push_back(f.path + " -- this workspace has revision #" + std::to_string(have_rev) +
                               " but the head revision is #" + std::to_string(head_rev) +
                               "; sync first, or submit with ignore_version.");
    }
    return problems;
}

// Texts naming who holds a lock on any of the files, other than this workspace's user.
Result<std::vector<std::string>> lock_holders(Tx& tx, const Caller& caller, std::int64_t workspace_id,
                                              const std::vector<SubmitFile>& files) {
    std::vector<std::string> holders;
    for (const SubmitFile& f : files) {
        auto row = KX_TRY(tx.query_one(
            "SELECT u.name, l.host, w.name, l.user_id, l.workspace_id FROM locks l JOIN users u ON u.id = l.user_id "
            "JOIN workspaces w ON w.id = l.workspace_id WHERE l.file_id = ?",
            {f.id}));
        if (!row || (row->integer(3) == caller.id && row->integer(4) == workspace_id)) continue;
        holders.push_back(f.path + " -- locked by " + holder_text(row->text(0), row->text(2)) + " on host " +
                          row->text(1) + ".");
    }
    return holders;
}

Result<SubmitPlan> plan_submit(Context& ctx, const kxproto::SubmitRequest& req) {
    {
        auto tx = KX_TRY(ctx.meta.read());
        kxlib::WorkspaceItem ws = KX_TRY(bind_workspace(*tx, ctx.caller, req.workspace)).item;
        tx.reset();
        KX_CHECK(ctx.depot.have_guards().wait_settled(ws.id, ws.name));
    }
    auto tx = KX_TRY(ctx.meta.read());
    SubmitPlan plan;
    plan.ws = KX_TRY(bind_workspace(*tx, ctx.caller, req.workspace));
    const std::int64_t ws_id = plan.ws.item.id;
    if (req.pending == -1) {
        auto id = KX_TRY(default_pending(*tx, ctx.caller, ws_id));
        if (!id) return kxlib::fail("no opened files to submit.");
        plan.pending = *id;
    } else {
        plan.pending = KX_TRY(resolve_pending(*tx, ctx.caller, ws_id, plan.ws.item.name, req.pending)).id;
    }
    Rights rights = KX_TRY(load_rights(*tx, ctx.caller.id));
    RgxFilter rgx = KX_TRY(RgxFilter::compile(req.rgx));
    std::vector<PathSelector> selectors;
    for (const std::string& given : req.path_list) {
        auto sel = make_selector(given, plan.ws.table);
        if (!sel) return kxlib::fail(given + " -- not mapped in workspace " + plan.ws.item.name + ".");
        selectors.push_back(std::move(*sel));
    }

    auto rows = KX_TRY(tx->query(
        "SELECT o.file_id, f.path, o.action FROM opened o JOIN files f ON f.id = o.file_id "
        "WHERE o.workspace_id = ? AND o.change_id = ? ORDER BY f.path",
        {ws_id, plan.pending}));
    for (const Row& r : rows) {
        std::string path = r.text(1);
        if (!selectors.empty() &&
            std::none_of(selectors.begin(), selectors.end(), [&](const PathSelector& s) { return s.matches(path); }))
            continue;
        if (!rgx.matches(path)) continue;
        if (rights.level_on(path) < Level::Write)
            return kxlib::fail("permission denied: user " + ctx.caller.name + " needs Write on " + path + ".");
        plan.files.push_back({r.integer(0), std::move(path), r.text(2), 0, {}});
    }
    if (plan.files.empty()) return kxlib::fail("no opened files to submit.");
    // A file opened for add before the depot refused such names is checked
    // again as it becomes a file.
    NewFileNames names(*tx);
    for (const SubmitFile& f : plan.files)
        if (f.action == "add")
            if (auto refusal = KX_TRY(names.refusal(f.path))) return kxlib::fail(*refusal);
    if (!req.ignore_version) {
        auto stale = KX_TRY(out_of_date(*tx, ws_id, plan.files));
        if (!stale.empty()) return kxlib::fail(stale.front() + (stale.size() > 1 ? " (and " +
                                               std::to_string(stale.size() - 1) + " more files)" : ""));
    }
    std::stable_partition(plan.files.begin(), plan.files.end(), is_upload);
    return plan;
}

// Receives the announcements and the missing contents, in list order.
Status receive_uploads(Context& ctx, UploadSession& session, std::vector<SubmitFile>& uploads,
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
Result<std::int64_t> commit_change(Context& ctx, UploadSession& session, const SubmitPlan& plan,
                                   const kxproto::SubmitRequest& req) {
    const std::int64_t ws_id = plan.ws.item.id;
    const std::int64_t now = kxlib::platform::now_ms();
    auto tx = KX_TRY(ctx.meta.write());

    // What may have changed while the contents arrived.
    auto list = KX_TRY(tx->query_one("SELECT status, description FROM changes WHERE id = ?", {plan.pending}));
    if (!list || list->integer(0) != 0)
        return kxlib::fail("pending list " + std::to_string(plan.pending) + " changed during the submit.");
    for (const SubmitFile& f : plan.files) {
        auto row = KX_TRY(tx->query_one("SELECT action, change_id FROM opened WHERE workspace_id = ? AND file_id = ?",
                                        {ws_id, f.id}));
        if (!row || row->text(0) != f.action || row->integer(1) != plan.pending)
            return kxlib::fail(f.path + " -- no longer opened for " + f.action + " in pending list " +
                               std::to_string(plan.pending) + ".");
    }
    if (!req.ignore_version) {
        auto stale = KX_TRY(out_of_date(*tx, ws_id, plan.files));
        if (!stale.empty()) return kxlib::fail(stale.front());
    }
    auto holders = KX_TRY(lock_holders(*tx, ctx.caller, ws_id, plan.files));
    if (!holders.empty()) return kxlib::fail(holders.front());

    // The pending list becomes the change when every file of it goes in;
    // otherwise the rest stays pending and the change takes a new number.
    auto left = KX_TRY(tx->query_one("SELECT COUNT(*) FROM opened WHERE change_id = ?", {plan.pending}));
    std::string description = req.desc.empty() ? list->text(1) : req.desc;
    std::int64_t change = plan.pending;
    if (left && left->integer(0) == static_cast<std::int64_t>(plan.files.size())) {
        KX_CHECK(tx->exec("UPDATE changes SET status = 1, description = ?, host = ?, submit_time = ? WHERE id = ?",
                          {description, ctx.caller.host, now, change}));
        KX_CHECK(tx->exec("DELETE FROM default_pending WHERE change_id = ?", {change}));
    } else {
        change = KX_TRY(tx->insert(
            "INSERT INTO changes (status, description, user_id, workspace_id, workspace_name, host, time, submit_time) "
            "VALUES (1, ?, ?, ?, ?, ?, ?, ?) RETURNING id",
            {description, ctx.caller.id, ws_id, plan.ws.item.name, ctx.caller.host, now, now}));
    }

    std::vector<std::string> digests;
    for (const SubmitFile& f : plan.files)
        if (is_upload(f)) digests.push_back(f.digest);
    KX_CHECK(session.record_blobs(*tx, digests));

    for (const SubmitFile& f : plan.files) {
        auto head = KX_TRY(tx->query_one("SELECT head_rev FROM files WHERE id = ?", {f.id}));
        std::int64_t rev = (head ? head->integer(0) : 0) + 1;
        SqlValue digest = nullptr;
        std::int64_t size = 0;
        if (is_upload(f)) {
            digest = f.digest;
            size = static_cast<std::int64_t>(KX_TRY(digest_declared_size(f.digest)));
        }
        KX_CHECK(tx->exec("INSERT INTO revisions (file_id, rev, change_id, action, digest, size, time, user_id) "
                          "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                          {f.id, rev, change, f.action, digest, size, now, ctx.caller.id}));
        KX_CHECK(tx->exec("UPDATE files SET head_rev = ? WHERE id = ?", {rev, f.id}));
        if (is_upload(f)) {
            KX_CHECK(tx->exec("INSERT INTO have (workspace_id, file_id, rev, mod_time) VALUES (?, ?, ?, ?) "
                              "ON CONFLICT (workspace_id, file_id) DO UPDATE SET rev = excluded.rev, "
                              "mod_time = excluded.mod_time",
                              {ws_id, f.id, rev, f.modified}));
        } else {
            KX_CHECK(tx->exec("DELETE FROM have WHERE workspace_id = ? AND file_id = ?", {ws_id, f.id}));
        }
        KX_CHECK(tx->exec("DELETE FROM opened WHERE workspace_id = ? AND file_id = ?", {ws_id, f.id}));
        KX_CHECK(tx->exec("DELETE FROM locks WHERE file_id = ? AND user_id = ? AND workspace_id = ?",
                          {f.id, ctx.caller.id, ws_id}));
    }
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

    auto digests = KX_TRY(recv_digest_list(ctx));
    if (digests.size() != uploads.size())
        return kxlib::fail("the digest list names " + std::to_string(digests.size()) + " files, the file list " +
                           std::to_string(uploads.size()) + ".");
    {
        auto tx = KX_TRY(ctx.meta.read());
        auto holders = KX_TRY(lock_holders(*tx, ctx.caller, plan.ws.item.id, plan.files));
        if (!holders.empty()) return refuse_upload(ctx, holders);
    }
    UploadSession session(ctx);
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
