/*
 * Fetches a pending list's shelved files from the server into the workspace. shelve_get resolves
 * the caller's paths, sends one ShelveGet request and decodes the server's list. It then starts a
 * placer worker fed through a channel. On the calling thread, receive_files checks each announced
 * file, writes its content into a temporary file and queues a PlaceJob, and place_files renames
 * each queued file over its destination. The sender is closed and the worker waited on before
 * shelve_get returns, on success or failure.
 */
#include "kxclib/shelve_get.h"

#include "kxlib/worker.h"

#include <memory>
#include <optional>
#include <system_error>

#include "kxclib/local_paths.h"
#include "kxclib/shelve_paths.h"
#include "kxclib/workspace_fetch.h"
#include "kxlib/channel.h"
#include "kxlib/file_stream.h"
#include "kxlib/log.h"
#include "kxlib/platform/downloads.h"
#include "kxlib/platform/platform.h"

namespace kxclib {

using kxlib::Result;
using kxlib::Status;
using kxproto::KxMsg;
using kxproto::MsgKind;

namespace {

namespace platform = kxlib::platform;

constexpr std::string_view target = "kxclib::shelve";

// A received file waiting to be moved into place.
struct PlaceJob {
    // Server path, destination path, and the temporary file holding the received content.
    std::string arc, local, temp;
};

// Moves each finished temporary file over its destination, in arrival order,
// until the channel ends. The destination is replaced by one rename, so a
// failure leaves it as it was.
Result<std::vector<PlacedFile>> place_files(kxlib::Receiver<PlaceJob>& jobs) {
    std::vector<PlacedFile> placed;
    while (auto job = jobs.recv()) {
        kxlib::log::info(target, "getting " + job->arc + " -- " + job->local);
        if (auto moved = platform::rename_replace(job->temp, job->local); !moved) {
            // The temporary file is removed after a failed rename; if that removal fails too, its
            // error is reported instead of the rename's.
            auto removed = platform::remove_file(job->temp);
            return kxlib::fail(removed ? moved.error() : removed.error());
        }
        placed.push_back(PlacedFile{std::move(job->arc), std::move(job->local)});
    }
    return placed;
}

// Receives one content into a new temporary file; returns its size.
Result<std::uint64_t> receive_into(kxlib::Connection& conn, platform::File file) {
    // Content passes through the decompressor into the file; the size returned is what the sink
    // reports after finish.
    kxlib::FileDecompressor sink(std::move(file));
    KX_CHECK(kxlib::recv_file(conn, sink));
    KX_CHECK(sink.finish());
    return sink.size();
}

// Reads the announcement and content of every listed file and queues each
// finished temporary file for the placer.
Status receive_files(kxlib::Connection& conn, const std::vector<std::optional<std::string>>& files,
                     const kxlib::MappingTable& table, bool shelve_override, kxlib::Sender<PlaceJob>& jobs,
                     Watcher* watcher) {
    Progress progress;
    progress.command = "shelve_get";
    // Null entries are not counted, so files_total covers only the files to be received, and the
    // first safe point already reports it.
    for (const auto& file : files)
        if (file) ++progress.files_total;
    for (std::size_t i = 0; i < files.size(); ++i) {
        // Positions still advance over null entries: for [a, null, b] the server must announce
        // indexes 0 and 2.
        if (!files[i]) continue;
        const std::string& arc = *files[i];
        KX_CHECK(safe_point(watcher, &progress));

        KxMsg msg = KX_TRY(kxproto::recv_msg(conn));
        if (msg.mf != MsgKind::Recv) return kxlib::fail("recv index path failed.");
        auto announced = KX_TRY(kxproto::decode_json<kxproto::IndexPath>(msg.detail));
        // A negative index or one naming another position ends the command before any content is
        // read.
        if (announced.index < 0 || static_cast<std::size_t>(announced.index) != i)
            return kxlib::fail("recv file index does not match.");

        kxlib::Translation local = kxlib::arc_to_client(arc, table);
        if (local.outcome != kxlib::Outcome::Mapped) return kxlib::fail(arc + " -- failed to convert to local path");
        KX_CHECK(check_client_path(local.path));
        // Any existing entry at the destination stops the command unless override is set; this
        // check comes before anything is written for that file.
        if (platform::link_info(local.path) && !shelve_override)
            return kxlib::fail(local.path + " -- local file exists, use 'override' to override local files.");

        std::string parent = platform::parent_dir(local.path);
        // Missing parent folders are created before the temporary file, which is made for the
        // destination path.
        if (!parent.empty() && !platform::exists(parent)) KX_CHECK(platform::create_dirs(parent));
        TemporaryDownload temp = KX_TRY(create_temporary_download(local.path, false));
        progress.bytes_done += KX_TRY(receive_into(conn, std::move(temp.file)));
        // Queued only after the whole content is received, so the placer never renames a partly
        // written file.
        jobs.send(PlaceJob{arc, std::move(local.path), std::move(temp.path)});
        ++progress.files_done;
    }
    progress.finished = true;
    return safe_point(watcher, &progress);
}

}  // namespace

Result<std::vector<PlacedFile>> shelve_get(const Identity& id, std::int64_t pending,
                                           const std::vector<std::string>& path_list, const std::string& rgx,
                                           bool shelve_override, Watcher* watcher) {
    // -1 is refused before the workspace is fetched or anything is sent.
    if (pending == -1) return kxlib::fail("please offer valid pending to query");
    kxlib::WorkspaceItem workspace = KX_TRY(fetch_workspace(id));
    kxlib::MappingTable table = kxlib::parse_mapping(workspace);
    std::vector<std::string> arcs;
    for (auto& pair : resolve_shelve_paths(path_list, table)) arcs.push_back(std::move(pair.first));
    kxproto::ShelveRequest request = KX_TRY(make_shelve_request(id, std::move(arcs), rgx, pending, {}));

    kxlib::Connection conn = KX_TRY(kxlib::connect_server(id.port));
    KX_CHECK(kxproto::send_request(conn, kxproto::Code::ShelveGet, request));
    KxMsg reply = KX_TRY(kxproto::recv_msg(conn));
    std::string detail = KX_TRY(expect(reply, MsgKind::Recv));
    // A null entry is a listed position with no file to receive; receive_files skips it.
    auto files = KX_TRY(kxproto::decode_json<std::vector<std::optional<std::string>>>(detail));

    auto [jobs, queue] = kxlib::make_channel<PlaceJob>();
    // The placer starts before any content arrives, so renames overlap with receiving.
    auto placer = KX_TRY(kxlib::Worker<std::vector<PlacedFile>>::start(
        [queue = std::move(queue)]() mutable { return place_files(queue); }, "the placer thread"));
    Status received = receive_files(conn, files, table, shelve_override, jobs, watcher);
    // Ends the job stream; the placer still places what is queued.
    jobs.close();
    auto placed = placer->wait();
    // A receive error outranks the placer's result, though files queued before the failure have
    // already been placed.
    if (!received) return kxlib::fail(received.error());
    return placed;
}

}  // namespace kxclib
