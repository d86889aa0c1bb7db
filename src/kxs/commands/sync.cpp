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
#include <unordered_map>
#include <thread>

#include "kxlib/content_stream.h"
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
#include "kxs/store/changes.h"
#include "kxs/store/have.h"
#include "kxs/store/opened.h"
#include "kxs/store/revisions.h"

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
    std::int64_t file_id = 0;
    std::string path;
    std::int64_t rev = 0;
};

// The revision each selected file is to be synced to, once per file, in no
// particular order. Files and changes the caller may not see are left out as
// if they did not exist.
Result<std::vector<Target>> select_targets(store::Tx& tx, const Caller& caller, const Rights& rights,
                                           const kxproto::SyncRequest& req,
                                           const std::vector<depot::PathSelector>& selectors,
                                           std::vector<std::string>& warnings) {
    if (req.change_list.empty()) {
        std::vector<Target> targets;
        for (const depot::PathSelector& sel : selectors) {
            auto files = KX_TRY(depot::files_under(tx, sel));
            std::size_t found = 0;
            for (store::FileRow& f : files) {
                if (f.head_rev == 0) continue;  // opened for add, never submitted
                if (!rights.sees(f.path)) continue;
                targets.push_back({f.id, std::move(f.path), f.head_rev});
                ++found;
            }
            if (found == 0) warnings.push_back(sel.given + " -- no such file.");
        }
        if (selectors.size() > 1) {  // a file under two of them is synced once
            std::sort(targets.begin(), targets.end(), [](const Target& a, const Target& b) { return a.file_id < b.file_id; });
            auto same = [](const Target& a, const Target& b) { return a.file_id == b.file_id; };
            targets.erase(std::unique(targets.begin(), targets.end(), same), targets.end());
        }
        return targets;
    }
    std::map<std::int64_t, Target> latest;
    // Files of the named changes, each at the revision of the latest of them
    // that touched it; paths, when given, narrow the set.
    for (std::int64_t change : req.change_list) {
        auto row = KX_TRY(store::change_of(tx, change));
        if (!row || !row->submitted() || !KX_TRY(depot::may_see(tx, caller, rights, *row))) {
            warnings.push_back("change " + std::to_string(change) + " is not a submitted change.");
            continue;
        }
        for (store::ChangeRevision& r : KX_TRY(store::change_revisions(tx, change))) {
            if (!req.path_list.empty() &&
                std::none_of(selectors.begin(), selectors.end(),
                             [&](const depot::PathSelector& s) { return s.matches(r.path); }))
                continue;
            Target& t = latest[r.file_id];
            if (r.rev > t.rev) t = {r.file_id, std::move(r.path), r.rev};
        }
    }
    std::vector<Target> targets;
    targets.reserve(latest.size());
    for (auto& [file_id, target] : latest) targets.push_back(std::move(target));
    return targets;
}

// A file selected and not up to date: it is sent unless its revision deletes
// it and the workspace has nothing of it.
struct Candidate {
    std::int64_t file_id;
    const Target* target;
    std::string local;
    const store::HaveRow* held;  // what the workspace has, if anything
};

// Revisions read at once while the list is built.
constexpr std::size_t revisions_per_read = 200;

// The list entries of the candidates, in their order, their revisions read a
// batch at a time.
Result<std::vector<SyncFile>> files_to_send(store::Tx& tx, std::vector<Candidate>& candidates) {
    std::vector<SyncFile> files;
    files.reserve(candidates.size());
    std::vector<std::pair<std::int64_t, std::int64_t>> wanted;
    std::map<std::pair<std::int64_t, std::int64_t>, store::RevisionContent> revisions;
    for (std::size_t start = 0; start < candidates.size(); start += revisions_per_read) {
        const std::size_t end = std::min(candidates.size(), start + revisions_per_read);
        wanted.clear();
        revisions.clear();
        for (std::size_t i = start; i < end; ++i) wanted.emplace_back(candidates[i].file_id, candidates[i].target->rev);
        for (store::RevisionContent& r : KX_TRY(store::revision_contents(tx, wanted)))
            revisions.emplace(std::make_pair(r.file_id, r.rev), std::move(r));
        for (std::size_t i = start; i < end; ++i) {
            Candidate& c = candidates[i];
            auto rev = revisions.find({c.file_id, c.target->rev});
            if (rev == revisions.end())
                return kxlib::fail("revision " + c.target->path + "#" + std::to_string(c.target->rev) +
                                   " is missing.");
            SyncFile f;
            f.file_id = c.file_id;
            f.arc_file = c.target->path;
            f.cli_file = std::move(c.local);
            f.version = c.target->rev;
            if (rev->second.action == store::FileAction::Delete) {
                if (!c.held) continue;  // nothing of it here
            } else {
                f.size = rev->second.size;
                f.hash = std::move(rev->second.digest).value_or("");
            }
            if (c.held) f.local_mod_time = c.held->mod_time;
            files.push_back(std::move(f));
        }
    }
    files.shrink_to_fit();
    return files;
}

Result<SyncPlan> plan_sync(Context& ctx, store::Tx& tx, const depot::BoundWorkspace& ws,
                           const kxproto::SyncRequest& req) {
    Rights rights = KX_TRY(load_rights(tx, ctx.caller.id));
    depot::RgxFilter rgx = KX_TRY(depot::RgxFilter::compile(req.rgx));

    SyncPlan plan;
    plan.workspace_id = ws.item.id;
    std::vector<depot::PathSelector> selectors = depot::make_selectors(req.path_list, ws.table, plan.warnings);
    auto targets = KX_TRY(select_targets(tx, ctx.caller, rights, req, selectors, plan.warnings));

    // By file id, looked up by halving: a workspace may hold many files.
    std::vector<store::HaveRow> have = KX_TRY(store::have_in_workspace(tx, ws.item.id));
    auto by_id = [](const store::HaveRow& a, const store::HaveRow& b) { return a.file_id < b.file_id; };
    if (!std::is_sorted(have.begin(), have.end(), by_id)) std::sort(have.begin(), have.end(), by_id);
    auto held_of = [&](std::int64_t file_id) -> const store::HaveRow* {
        auto it = std::lower_bound(have.begin(), have.end(), store::HaveRow{file_id, 0, 0}, by_id);
        return it != have.end() && it->file_id == file_id ? &*it : nullptr;
    };
    std::unordered_map<std::int64_t, store::FileAction> opened;
    for (const store::OpenedFile& o : KX_TRY(store::opened_in_workspace(tx, ws.item.id))) opened[o.file_id] = o.action;

    // The files with something to send or say; those held at the wanted
    // revision and not opened need no client path (most of a sync with
    // little to do).
    struct Kept {
        const Target* target;
        const store::HaveRow* held;
        bool up_to_date;
    };
    std::size_t denied = 0;
    std::vector<Kept> kept;
    for (const Target& target : targets) {
        if (!rgx.matches(target.path) || !rights.sees(target.path)) continue;
        if (rights.level_on(target.path) < store::Level::Read) {
            ++denied;
            continue;
        }
        const store::HaveRow* held = held_of(target.file_id);
        const bool up_to_date = held && held->rev == target.rev && !req.force;
        if (up_to_date && !opened.contains(target.file_id)) continue;
        kept.push_back({&target, held, up_to_date});
    }
    // In path order, as the client will place them.
    std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.target->path < b.target->path; });
    std::vector<Candidate> candidates;
    for (const auto& [target, held, up_to_date] : kept) {
        auto local = kxlib::arc_to_client(target->path, ws.table);
        if (local.outcome != kxlib::Outcome::Mapped) continue;
        if (auto open = opened.find(target->file_id); open != opened.end()) {
            plan.warnings.push_back(target->path + " -- opened for " + std::string(store::action_name(open->second)) +
                                    " in this workspace, not synced.");
            continue;
        }
        if (up_to_date) continue;
        candidates.push_back({target->file_id, target, std::move(local.path), held});
    }

    plan.files = KX_TRY(files_to_send(tx, candidates));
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
                   const std::vector<std::int64_t>& times, depot::HeldLeases& guard) {
    if (taken.empty()) return {};
    std::vector<std::int64_t> deleted;
    std::vector<store::HaveRow> placed;
    for (const SyncFile* f : taken) {
        if (f->is_deletion()) {
            deleted.push_back(f->file_id);
            continue;
        }
        if (placed.size() == times.size()) break;
        placed.push_back({f->file_id, *f->version, times[placed.size()]});
    }
    auto tx = KX_TRY(ctx.meta.write(store::WriteScope::narrow().workspace(workspace_id)));
    KX_CHECK(guard.end_in(*tx));
    KX_CHECK(store::forget_have(*tx, workspace_id, deleted));
    KX_CHECK(store::record_have(*tx, workspace_id, placed));
    KX_CHECK(tx->commit());
    guard.ended();
    return {};
}

// Contents of at most this many bytes leave gathered with their neighbours
// and announcements; larger ones stream on their own.
constexpr std::int64_t gathered_size = 256 * 1024;

// The announcement of each file, and the stored content of each taken one.
Status send_contents(Context& ctx, const SyncPlan& plan, const std::vector<bool>& skip, kxlib::FrameOut& out) {
    for (std::size_t i = 0; i < plan.files.size(); ++i) {
        const SyncFile& f = plan.files[i];
        KX_CHECK(kxproto::gather_msg(out, MsgKind::Recv, std::to_string(f.file_id)));
        if (skip[i] || f.is_deletion()) continue;
        if (f.size && *f.size <= gathered_size) {
            auto source = KX_TRY(ctx.blobs.open(*f.hash));
            kxlib::ContentStream content(out, kxlib::file_mark);
            KX_CHECK(content.append_all(*source));
            KX_CHECK(content.finish());
        } else {
            KX_CHECK(out.flush());
            KX_CHECK(depot::send_blob(ctx, *f.hash));
        }
    }
    return {};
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
    ctx.last_kind = MsgKind::Recv;
    kxlib::FrameOut out(ctx.conn);
    Status sent = send_contents(ctx, plan, skip, out);
    // What was gathered before a failure leaves ahead of its "Error".
    Status flushed = out.flush();
    KX_CHECK(sent);
    return flushed;
}

}  // namespace

Status sync(Context& ctx, kxproto::SyncRequest req) {
    if (req.path_list.empty() && req.change_list.empty()) return kxlib::fail("no files to sync");
    auto up_to_date = [&](const SyncPlan& plan) -> Status {
        for (const std::string& warning : plan.warnings) KX_CHECK(ctx.reply(MsgKind::Warning, warning));
        return ctx.reply(MsgKind::Ok, "files are up to date.");
    };
    kxlib::WorkspaceItem ws;
    {
        auto tx = KX_TRY(ctx.meta.read());
        depot::BoundWorkspace bound = KX_TRY(depot::bind_workspace(*tx, ctx.caller, req.workspace));
        ws = bound.item;
        // With no other sync of the workspace recording in this snapshot, a
        // plan with nothing to send needs no guard (and costs no write).
        if (KX_TRY(ctx.depot.have_guards().settled(*tx, ws.id))) {
            SyncPlan plan = KX_TRY(plan_sync(ctx, *tx, bound, req));
            if (plan.files.empty()) return up_to_date(plan);
        }
    }
    depot::HeldLeases guard = KX_TRY(ctx.depot.have_guards().hold(ws.id, ws.name));
    SyncPlan plan;
    {
        auto tx = KX_TRY(ctx.meta.read());
        depot::BoundWorkspace bound = KX_TRY(depot::bind_workspace(*tx, ctx.caller, req.workspace));
        plan = KX_TRY(plan_sync(ctx, *tx, bound, req));
    }
    if (plan.files.empty()) return up_to_date(plan);
    for (const std::string& warning : plan.warnings) KX_CHECK(ctx.reply(MsgKind::Warning, warning));

    ctx.last_kind = MsgKind::Recv;
    KX_CHECK(kxproto::send_sync_list(ctx.conn, plan.files));
    std::vector<const SyncFile*> taken;
    std::unique_ptr<ReportReader> reader;
    Status streamed = stream_files(ctx, plan, req.force, taken, reader);
    // The client stops at the "Error" and closes, which ends the reports too.
    if (!streamed) (void)ctx.reply_error(streamed.error());
    std::vector<std::int64_t> times = reader ? reader->join() : std::vector<std::int64_t>{};
    Status recorded = record_have(ctx, plan.workspace_id, taken, times, guard);
    if (!streamed) return {};  // answered above
    return recorded;
}

}  // namespace kxs::commands
