// sync: the files of a workspace brought to the revisions the request selects.
//
// The plan is read in one read transaction; the list, the announcements and
// the stored contents then stream with no transaction open, while a second
// handle of the connection reads the client's modification-time reports. The
// have-list is updated in one short write transaction at the end, with what
// the client reported placing (and the deletions before the first file it
// did not report).
#include <algorithm>
#include <map>
#include <thread>

#include "kxlib/base64.h"
#include "kxproto/sync.h"
#include "kxproto/sync_list.h"
#include "kxs/commands/commands.h"
#include "kxs/depot/change_rows.h"
#include "kxs/depot/have_guard.h"
#include "kxs/depot/opened_files.h"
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

using kxproto::SyncFile;

struct SyncPlan {
    std::int64_t workspace_id = 0;
    std::vector<SyncFile> files;
    std::vector<std::string> warnings;
};

struct Target {
    std::string path;
    std::int64_t rev = 0;
};

struct Have {
    std::int64_t rev = 0;
    std::int64_t mod_time = 0;
};

// The revision each selected file is to be synced to, by file id. Files and
// changes the caller may not see are left out as if they did not exist.
Result<std::map<std::int64_t, Target>> select_targets(Tx& tx, const Caller& caller, const Rights& rights,
                                                      const kxproto::SyncRequest& req,
                                                      const std::vector<PathSelector>& selectors,
                                                      std::vector<std::string>& warnings) {
    std::map<std::int64_t, Target> targets;
    if (req.change_list.empty()) {
        for (const PathSelector& sel : selectors) {
            auto files = KX_TRY(files_under(tx, sel));
            std::size_t found = 0;
            for (const FileRow& f : files) {
                if (f.head_rev == 0) continue;  // opened for add, never submitted
                if (!rights.sees(f.path)) continue;
                targets[f.id] = {f.path, f.head_rev};
                ++found;
            }
            if (found == 0) warnings.push_back(sel.given + " -- no such file.");
        }
        return targets;
    }
    // Files of the named changes, each at the revision of the latest of them
    // that touched it; paths, when given, narrow the set.
    for (std::int64_t change : req.change_list) {
        auto row = KX_TRY(load_change(tx, change));
        if (!row || !row->submitted || !KX_TRY(may_see(tx, caller, rights, *row))) {
            warnings.push_back("change " + std::to_string(change) + " is not a submitted change.");
            continue;
        }
        auto revs = KX_TRY(tx.query(
            "SELECT r.file_id, f.path, r.rev FROM revisions r JOIN files f ON f.id = r.file_id WHERE r.change_id = ?",
            {change}));
        for (const Row& r : revs) {
            std::string path = r.text(1);
            if (!req.path_list.empty() &&
                std::none_of(selectors.begin(), selectors.end(), [&](const PathSelector& s) { return s.matches(path); }))
                continue;
            Target& t = targets[r.integer(0)];
            if (r.integer(2) > t.rev) t = {path, r.integer(2)};
        }
    }
    return targets;
}

Result<SyncPlan> plan_sync(Context& ctx, const kxproto::SyncRequest& req) {
    auto tx = KX_TRY(ctx.meta.read());
    BoundWorkspace ws = KX_TRY(bind_workspace(*tx, ctx.caller, req.workspace));
    Rights rights = KX_TRY(load_rights(*tx, ctx.caller.id));
    RgxFilter rgx = KX_TRY(RgxFilter::compile(req.rgx));

    SyncPlan plan;
    plan.workspace_id = ws.item.id;
    std::vector<PathSelector> selectors = make_selectors(req.path_list, ws.table, plan.warnings);
    auto targets = KX_TRY(select_targets(*tx, ctx.caller, rights, req, selectors, plan.warnings));

    std::map<std::int64_t, Have> have;
    for (const Row& r : KX_TRY(tx->query("SELECT file_id, rev, mod_time FROM have WHERE workspace_id = ?",
                                         {ws.item.id})))
        have[r.integer(0)] = {r.integer(1), r.integer(2)};
    std::map<std::int64_t, std::string> opened;
    for (const Row& r : KX_TRY(tx->query("SELECT file_id, action FROM opened WHERE workspace_id = ?", {ws.item.id})))
        opened[r.integer(0)] = r.text(1);

    // In path order, as the client will place them.
    std::vector<std::pair<std::int64_t, Target>> ordered(targets.begin(), targets.end());
    std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.second.path < b.second.path; });
    std::size_t denied = 0;
    for (const auto& [file_id, target] : ordered) {
        if (!rgx.matches(target.path) || !rights.sees(target.path)) continue;
        if (rights.level_on(target.path) < Level::Read) {
            ++denied;
            continue;
        }
        auto local = kxlib::arc_to_client(target.path, ws.table);
        if (local.outcome != kxlib::Outcome::Mapped) continue;
        if (opened.contains(file_id)) {
            plan.warnings.push_back(target.path + " -- opened for " + opened[file_id] + " in this workspace, not synced.");
            continue;
        }
        auto held = have.find(file_id);
        if (held != have.end() && held->second.rev == target.rev && !req.force) continue;  // up to date
        auto rev = KX_TRY(tx->query_one("SELECT action, digest, size FROM revisions WHERE file_id = ? AND rev = ?",
                                        {file_id, target.rev}));
        if (!rev) return kxlib::fail("revision " + target.path + "#" + std::to_string(target.rev) + " is missing.");
        const bool deletion = rev->text(0) == "delete";
        SyncFile f;
        f.file_id = file_id;
        f.arc_file = target.path;
        f.cli_file = local.path;
        f.version = target.rev;
        if (deletion) {
            if (held == have.end()) continue;  // nothing of it here
        } else {
            f.size = rev->integer(2);
            f.hash = rev->text(1);
        }
        if (held != have.end()) f.local_mod_time = held->second.mod_time;
        plan.files.push_back(std::move(f));
    }
    if (denied > 0)
        plan.warnings.push_back(std::to_string(denied) + " file(s) left out: user " + ctx.caller.name +
                                " has no Read permission on them.");
    return plan;
}

// Reads the modification-time reports, one per file placed, on its own handle.
class ReportReader {
public:
    ReportReader(kxlib::Connection conn, std::size_t expected, std::size_t max_message) : conn_(std::move(conn)) {
        thread_ = std::thread([this, expected, max_message] {
            while (times_.size() < expected) {
                auto msg = kxproto::recv_msg(conn_, max_message);
                if (!msg || msg->mf != MsgKind::Send) return;
                auto time = kxproto::decode_json<std::int64_t>(msg->detail);
                if (!time) return;
                times_.push_back(*time);
            }
        });
    }
    ~ReportReader() { join(); }
    const std::vector<std::int64_t>& join() {
        if (thread_.joinable()) thread_.join();
        return times_;
    }

private:
    kxlib::Connection conn_;
    std::vector<std::int64_t> times_;
    std::thread thread_;
};

// What the client confirmed: the files it reported in order, and the
// deletions that came before the first file it did not report.
Status record_have(Context& ctx, std::int64_t workspace_id, const std::vector<const SyncFile*>& taken,
                   const std::vector<std::int64_t>& times) {
    if (taken.empty()) return {};
    auto tx = KX_TRY(ctx.meta.write());
    std::size_t reported = 0;
    for (const SyncFile* f : taken) {
        if (f->is_deletion()) {
            KX_CHECK(tx->exec("DELETE FROM have WHERE workspace_id = ? AND file_id = ?", {workspace_id, f->file_id}));
            continue;
        }
        if (reported == times.size()) break;
        KX_CHECK(tx->exec("INSERT INTO have (workspace_id, file_id, rev, mod_time) VALUES (?, ?, ?, ?) "
                          "ON CONFLICT (workspace_id, file_id) DO UPDATE SET rev = excluded.rev, "
                          "mod_time = excluded.mod_time",
                          {workspace_id, f->file_id, *f->version, times[reported++]}));
    }
    return tx->commit();
}

Status stream_files(Context& ctx, const SyncPlan& plan, bool force, std::vector<const SyncFile*>& taken,
                    std::unique_ptr<ReportReader>& reader) {
    std::vector<bool> skip(plan.files.size(), false);
    if (!force) {
        KxMsg msg = KX_TRY(ctx.receive());
        if (msg.mf != MsgKind::Send) return kxlib::fail("expected the skip flags of the sync.");
        skip = KX_TRY(kxproto::decode_json<std::vector<bool>>(msg.detail));
        if (skip.size() != plan.files.size())
            return kxlib::fail("the skip flags name " + std::to_string(skip.size()) + " files, the list " +
                               std::to_string(plan.files.size()) + ".");
    }
    std::size_t expected = 0;
    for (std::size_t i = 0; i < plan.files.size(); ++i) {
        if (skip[i]) continue;
        taken.push_back(&plan.files[i]);
        if (!plan.files[i].is_deletion()) ++expected;
    }
    reader = std::make_unique<ReportReader>(KX_TRY(ctx.conn.duplicate()), expected, ctx.settings.max_message);
    for (std::size_t i = 0; i < plan.files.size(); ++i) {
        const SyncFile& f = plan.files[i];
        KX_CHECK(kxproto::send_msg(ctx.conn, MsgKind::Recv, std::to_string(f.file_id)));
        if (skip[i] || f.is_deletion()) continue;
        KX_CHECK(send_blob(ctx, *f.hash));
    }
    ctx.last_kind = MsgKind::Recv;
    return {};
}

}  // namespace

Status sync(Context& ctx, std::string_view json) {
    auto req = KX_TRY(kxproto::decode_json<kxproto::SyncRequest>(json));
    if (req.path_list.empty() && req.change_list.empty()) return kxlib::fail("no files to sync");
    std::int64_t workspace_id = 0;
    {
        auto tx = KX_TRY(ctx.meta.read());
        workspace_id = KX_TRY(bind_workspace(*tx, ctx.caller, req.workspace)).item.id;
    }
    HaveGuard guard(workspace_id);
    SyncPlan plan = KX_TRY(plan_sync(ctx, req));
    for (const std::string& warning : plan.warnings) KX_CHECK(ctx.reply(MsgKind::Warning, warning));
    if (plan.files.empty()) return ctx.reply(MsgKind::Ok, "files are up to date.");

    KX_CHECK(ctx.reply(MsgKind::Recv, kxlib::encode_base64(kxproto::encode_sync_files(plan.files))));
    std::vector<const SyncFile*> taken;
    std::unique_ptr<ReportReader> reader;
    Status streamed = stream_files(ctx, plan, req.force, taken, reader);
    // The client stops at the "Error" and closes, which ends the reports too.
    if (!streamed) (void)ctx.reply(MsgKind::Error, streamed.error());
    std::vector<std::int64_t> times = reader ? reader->join() : std::vector<std::int64_t>{};
    Status recorded = record_have(ctx, plan.workspace_id, taken, times);
    if (!streamed) return {};  // answered above
    return recorded;
}

}  // namespace kxs::commands
