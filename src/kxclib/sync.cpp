#include "kxclib/sync.h"
#include "kxclib/reply_loop.h"

#include "kxclib/sync_download.h"
#include "kxclib/sync_list.h"
#include "kxclib/sync_local.h"
#include "kxlib/log.h"
#include "kxlib/platform/platform.h"

namespace kxclib {

using kxlib::Result;
using kxlib::Status;
using kxproto::KxMsg;
using kxproto::MsgKind;
using kxproto::SyncFile;
using kxlib::fail;
namespace platform = kxlib::platform;

namespace {

constexpr std::string_view log_target = "kxclib::sync";

// Reads envelopes until the file list; nullopt when the server answers "Ok"
// (nothing to sync).
Result<std::optional<std::string>> await_file_list(kxlib::Connection& conn) {
    return read_replies(conn, {.decisive = MsgKind::Recv, .log_target = log_target, .ok = OnKind::EndEmpty,
                               .info = OnKind::LogError, .error = OnKind::LogError, .other = OnKind::LogError});
}

// The metadata lookup of each file's local copy. A folder that cannot be
// looked up (missing, as in a fresh workspace) holds no file that can: it is
// looked up once for all its files instead of each file on its own.
class LocalLookup {
public:
    kxlib::Result<platform::FileInfo> operator()(const std::string& path) {
        std::string parent = platform::parent_dir(path);
        if (!parent.empty() && parent != checked_) {
            checked_ = parent;
            if (!inside(parent, unreachable_)) {
                auto folder = platform::file_info(parent);
                if (!folder || folder->kind != platform::FileKind::Directory) unreachable_ = parent;
            }
        }
        if (!parent.empty() && inside(parent, unreachable_)) return kxlib::fail(parent + " -- no such folder");
        return platform::file_info(path);
    }

private:
    static bool inside(const std::string& folder, const std::string& outer) {
        return !outer.empty() && folder.starts_with(outer) &&
               (folder.size() == outer.size() || folder[outer.size()] == '/');
    }
    std::string checked_;      // the last folder looked at
    std::string unreachable_;  // the last folder found missing (or not a folder)
};

// One skip decision per file, each kept file logged with its reason.
std::vector<SkipDecision> decide_all(const std::vector<SyncFile>& files) {
    std::vector<SkipDecision> decisions;
    decisions.reserve(files.size());
    LocalLookup lookup;
    for (const SyncFile& f : files) {
        SkipDecision d = decide_skip(lookup(f.cli_file), f.local_mod_time);
        if (d.skip) kxlib::log::warn(log_target, f.cli_file + std::string(d.warning));
        decisions.push_back(d);
    }
    return decisions;
}

std::string flags_text(const std::vector<SkipDecision>& decisions) {
    std::vector<bool> flags;
    flags.reserve(decisions.size());
    for (const SkipDecision& d : decisions) flags.push_back(d.skip);
    return kxlib::json::to_json(flags);
}

// Checks that the next envelope announces this file.
Status check_announcement(const KxMsg& msg, const SyncFile& f, bool force) {
    const std::string id = std::to_string(f.file_id);
    if (force) {
        if (msg.mf != MsgKind::Recv || msg.detail != id)
            return fail("unmatch file id, current id:" + id + ", recv id:" + msg.detail);
        return {};
    }
    if (msg.mf != MsgKind::Recv) return fail("failed to get file's changed status from client.");
    std::int64_t announced = KX_TRY(kxproto::decode_json<std::int64_t>(msg.detail));
    if (announced != f.file_id)
        return fail("unmatch file id, current id:" + id + ", recv id:" + std::to_string(announced));
    return {};
}

// Creates the parent folder of a client path when it is missing; remembers the
// last folder known to exist.
Status ensure_parent(const std::string& path, std::string& known) {
    std::string parent = platform::parent_dir(path);
    if (parent.empty() || parent == known) return {};
    auto info = platform::file_info(parent);
    if (!info || info->kind != platform::FileKind::Directory) KX_CHECK(platform::create_dirs(parent));
    known = std::move(parent);
    return {};
}

// What the watcher is told: the files taken (not skipped) and their declared sizes.
Progress sync_totals(const std::vector<SyncFile>& files, const std::vector<SkipDecision>& decisions, bool force) {
    Progress p;
    p.command = "sync";
    std::uint64_t bytes = 0;
    bool sizes_known = true;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!force && decisions[i].skip) continue;
        ++p.files_total;
        if (files[i].is_deletion()) continue;
        if (files[i].size) bytes += static_cast<std::uint64_t>(*files[i].size);
        else sizes_known = false;
    }
    if (sizes_known) p.bytes_total = bytes;
    return p;
}

// The per-file loop of the calling thread. Returns early, successfully, when
// the finaliser has failed: its error is the command's.
Status receive_files(kxlib::Connection& conn, const std::vector<SyncFile>& files,
                     const std::vector<SkipDecision>& decisions, const SyncOptions& options,
                     kxlib::Sender<SyncJob> jobs, const FinaliserThread& finaliser) {
    std::string known_parent;
    Downloader downloader;
    Progress progress;
    if (options.watcher) progress = sync_totals(files, decisions, options.force);
    for (std::size_t i = 0; i < files.size(); ++i) {
        const SyncFile& f = files[i];
        if (options.stop && options.stop->load()) return fail("get stop signal");
        KX_CHECK(safe_point(options.watcher, &progress));
        if (finaliser.failed()) return {};
        KxMsg msg = KX_TRY(kxproto::recv_msg(conn));
        KX_CHECK(check_announcement(msg, f, options.force));
        if (!options.force && decisions[i].skip) continue;

        SyncJob job{f, {}, !options.force, options.force ? LocalState{} : decisions[i].seen};
        if (!f.is_deletion()) {
            KX_CHECK(ensure_parent(f.cli_file, known_parent));
            ReceivedFile received = KX_TRY(downloader.receive(conn, f.cli_file, f.size));
            job.temp_path = std::move(received.temp_path);
            job.written_ms = received.written_ms;
            progress.bytes_done += received.size;
        }
        if (!jobs.send(std::move(job))) return fail("sync finaliser ended abnormally");
        ++progress.files_done;
    }
    progress.finished = true;
    return safe_point(options.watcher, &progress);
}

}  // namespace

Result<SyncResult> sync(const Identity& id, const SyncOptions& options) {
    if (options.path_list.empty() && options.change_list.empty()) return fail("no files to sync");

    kxproto::SyncRequest request{.header = KX_TRY(make_header(id)),
                        .change_list = options.change_list,
                        .force = options.force,
                        .workspace = kxlib::normalize_path(id.workspace),
                        .path_list = options.path_list,
                        .rgx = options.rgx};
    kxlib::Connection conn = KX_TRY(kxlib::connect_server(id.port));
    KX_CHECK(kxproto::send_request(conn, kxproto::Code::Sync, request));

    std::optional<std::string> list_text = KX_TRY(await_file_list(conn));
    if (!list_text) return SyncResult{};
    std::vector<SyncFile> files = KX_TRY(parse_sync_list(*list_text));
    // The server names local paths and sizes: every one is checked before
    // anything is written or deleted.
    for (const SyncFile& f : files) {
        KX_CHECK(check_client_path(f.cli_file));
        if (!f.is_deletion() && f.size && *f.size < 0)
            return fail(f.cli_file + " -- declared size " + std::to_string(*f.size) + " is negative, refused");
    }

    const std::uint64_t total = files.size();
    std::optional<ProgressSink> progress = options.progress;
    if (progress) progress->send({false, 0, total});

    kxlib::Connection reports = KX_TRY(conn.duplicate());
    auto [jobs, queue] = kxlib::make_channel<SyncJob>();
    auto finaliser = KX_TRY(FinaliserThread::start(std::move(queue), std::move(reports), progress, total));

    std::vector<SkipDecision> decisions;
    Status flow;
    if (!options.force) {
        decisions = decide_all(files);
        std::string flags = flags_text(decisions);
        kxlib::log::trace(log_target, flags);
        flow = kxproto::send_msg(conn, MsgKind::Send, flags);
    }
    // Dropping the last sender closes the channel: the finaliser places what is
    // queued and ends; it is joined before anything is returned.
    if (flow) flow = receive_files(conn, files, decisions, options, std::move(jobs), *finaliser);
    else jobs.close();
    auto result = finaliser->wait();
    if (!flow) return fail(flow.error());
    return result;
}

}  // namespace kxclib
