#include "kxclib/sync_finaliser.h"

#include <system_error>
#include <unordered_map>

#include "kxproto/envelope.h"
#include "kxlib/content_stream.h"
#include "kxlib/platform/downloads.h"
#include "kxlib/platform/file.h"
#include "kxlib/log.h"
#include "kxlib/platform/platform.h"

namespace kxclib {

using kxlib::fail;
using kxlib::Result;
using kxlib::Status;
namespace platform = kxlib::platform;

namespace {

constexpr std::string_view log_target = "kxclib::sync";

std::string modified_text(const SyncJob& job, const char* what) {
    return job.file.cli_file + " -- local file has been modified during sync, not " + what;
}

// A file that is there now must be the one the decision was taken on; one
// that has gone meanwhile holds nothing to lose.
Status check_unchanged(const SyncJob& job, const LocalState& expected, const char* what) {
    if (!job.guard) return {};
    LocalState now = current_state(job.file.cli_file);
    if (now.exists && (!expected.exists || now.mtime_ms != expected.mtime_ms)) return fail(modified_text(job, what));
    return {};
}

Status delete_local(const SyncJob& job, const LocalState& expected) {
    const std::string& path = job.file.cli_file;
    if (!platform::link_info(path)) return {};
    KX_CHECK(check_unchanged(job, expected, "deleted"));
    return platform::remove_file(path);
}

// Puts the temporary file in place and returns its modification time (the
// rename keeps the write time). The rename replaces the old file atomically,
// so a failure never loses it; where nothing was found, it replaces nothing
// that has appeared since.
Result<std::int64_t> place(const SyncJob& job, const LocalState& expected) {
    const kxproto::SyncFile& f = job.file;
    kxlib::log::info(log_target, "sync " + f.arc_file + "#" + f.version_text() + " -- " + f.cli_file);

    auto discard_temp = [&](kxlib::Error error) -> Result<std::int64_t> {
        if (auto removed = platform::remove_file(job.temp_path); !removed) return fail(removed.error());
        return fail(std::move(error));
    };
    if (job.guard && !expected.exists) {
        auto renamed = platform::rename_if_absent(job.temp_path, f.cli_file);
        if (!renamed) return discard_temp(renamed.error());
        if (!*renamed) return discard_temp(modified_text(job, "replaced"));
    } else {
        if (auto unchanged = check_unchanged(job, expected, "replaced"); !unchanged)
            return discard_temp(unchanged.error());
        if (auto renamed = platform::rename_replace(job.temp_path, f.cli_file); !renamed)
            return discard_temp(renamed.error());
    }
    KX_CHECK(platform::mark_placed_read_only(f.cli_file));
    return job.written_ms;
}

void discard(const SyncJob& job) {
    if (!job.file.is_deletion()) (void)platform::remove_file(job.temp_path);
}

// The next job: one already queued, else (with the reports gathered sent
// first) the next to come; nullopt once the channel has ended.
Result<std::optional<SyncJob>> next_job(kxlib::Receiver<SyncJob>& jobs, kxlib::FrameOut& reports) {
    if (auto job = jobs.try_recv()) return job;
    KX_CHECK(reports.flush());
    return jobs.recv();
}

}  // namespace

Result<SyncResult> run_finaliser(kxlib::Receiver<SyncJob>& jobs, kxlib::Connection& conn,
                                 ProgressSink* progress, std::uint64_t total, std::atomic<bool>* failed) {
    SyncResult results;
    std::uint64_t done = 0;
    Status status;
    // What this sync left at each path it touched: a path listed twice is
    // expected to hold the earlier outcome, not the state seen before the sync.
    std::unordered_map<std::string, LocalState> touched;
    // The time reports of files placed back to back leave together in one
    // write; none is held while the finaliser waits for the next file.
    kxlib::FrameOut reports(conn);
    for (;;) {
        auto next = next_job(jobs, reports);
        if (!next) {
            status = fail(next.error());
            break;
        }
        std::optional<SyncJob>& job = *next;
        if (!job) break;
        const std::string& path = job->file.cli_file;
        auto earlier = touched.find(path);
        const LocalState expected = earlier != touched.end() ? earlier->second : job->seen;
        if (job->file.is_deletion()) {
            status = delete_local(*job, expected);
            if (status) touched[path] = LocalState{};
        } else if (auto mtime = place(*job, expected); !mtime) {
            status = fail(mtime.error());
        } else {
            touched[path] = LocalState{true, *mtime};
            status = kxproto::gather_msg(reports, kxproto::MsgKind::Send, std::to_string(*mtime));
            if (status) results.push_back({job->file.arc_file, path, job->file.version_text()});
        }
        if (!status) break;
        ++done;
        if (progress) progress->send({false, done, total});
    }
    if (!status) {
        // The files placed before the failure keep their reports.
        (void)reports.flush();
        if (failed) failed->store(true, std::memory_order_release);
        while (auto job = jobs.recv()) discard(*job);
        return fail(status.error());
    }
    if (progress) progress->send({true, done, total});
    return results;
}

Result<std::unique_ptr<FinaliserThread>> FinaliserThread::start(kxlib::Receiver<SyncJob> jobs,
                                                                 kxlib::Connection conn,
                                                                 std::optional<ProgressSink> progress,
                                                                 std::uint64_t total) {
    std::unique_ptr<FinaliserThread> self(new FinaliserThread());
    FinaliserThread* raw = self.get();
    self->worker_ = KX_TRY(kxlib::Worker<SyncResult>::start(
        [raw, total, jobs = std::move(jobs), conn = std::move(conn), progress = std::move(progress)]() mutable {
            return run_finaliser(jobs, conn, progress ? &*progress : nullptr, total, &raw->failed_);
        },
        "the sync finaliser thread"));
    return self;
}

FinaliserThread::~FinaliserThread() = default;

Result<SyncResult> FinaliserThread::wait() { return worker_->wait(); }

}  // namespace kxclib
