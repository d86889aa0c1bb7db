/*
 * Runs the shelve commands against the server. shelve_add and shelve_delete first fetch the
 * workspace mapping and turn the caller's paths into archive paths. Each command builds one
 * ShelveRequest with make_shelve_request. shelve_add keeps its connection open to read back the
 * file list and upload the contents, mapping each returned path to a local file through the same
 * table. shelve_query and shelve_delete each need only one reply, read through single_recv.
 */
#include "kxclib/shelve.h"
#include "kxclib/reply_loop.h"

#include "kxclib/local_paths.h"
#include "kxclib/shelve_paths.h"
#include "kxclib/upload.h"
#include "kxclib/workspace_fetch.h"
#include "kxlib/log.h"

namespace kxclib {

using kxlib::Result;
using kxproto::Code;
using kxproto::MsgKind;
using kxproto::ShelveRequest;

namespace {

constexpr std::string_view log_target = "kxclib::shelve";

// Reads replies until the file list arrives; permission warnings go to the log.
Result<std::vector<std::string>> read_file_list(kxlib::Connection& conn) {
    // Handles warning replies: their detail is a JSON list of paths, each logged as lacking
    // permission; a detail that does not decode fails the whole read.
    auto no_permission = [](std::string_view log_target, const std::string& detail) -> kxlib::Status {
        auto paths = KX_TRY(kxproto::decode_json<std::vector<std::string>>(detail));
        for (const auto& path : paths) kxlib::log::warn(log_target, path + " -- no permission");
        return {};
    };
    // Warnings are noted through the callback rather than ending the read; the detail of the first
    // "Recv" reply is the file list.
    std::string detail = KX_TRY(read_reply(conn, {.decisive = MsgKind::Recv, .log_target = log_target,
                                                  .warning = OnKind::Note, .note = no_permission}));
    return kxproto::decode_json<std::vector<std::string>>(detail);
}

// The local file of a path the server named, when it has one.
std::optional<std::string> local_path_of(const std::string& arc, const kxlib::MappingTable& table) {
    kxlib::Translation local = kxlib::arc_to_client(arc, table);
    if (local.outcome != kxlib::Outcome::Mapped) return std::nullopt;
    if (auto safe = check_client_path(local.path); !safe) {
        kxlib::log::warn(log_target, safe.error());
        return std::nullopt;
    }
    return std::move(local.path);
}

// Sends the request on a new connection and decodes the "Recv" detail of the single reply.
template <class T> Result<T> single_recv(const Identity& id, Code code, const ShelveRequest& request) {
    kxproto::KxMsg reply = KX_TRY(single_reply(id.port, code, request));
    std::string detail = KX_TRY(expect(reply, MsgKind::Recv));
    return kxproto::decode_json<T>(detail);
}

}  // namespace

Result<std::vector<std::string>> shelve_add(const Identity& id, std::int64_t pending,
                                            const std::vector<std::string>& path_list, const std::string& rgx,
                                            Watcher* watcher) {
    kxlib::WorkspaceItem workspace = KX_TRY(fetch_workspace(id));
    kxlib::MappingTable table = kxlib::parse_mapping(workspace);
    std::vector<std::string> arcs = expand_shelve_dirs(resolve_shelve_paths(path_list, table), table);
    // An empty expansion fails here, before any connection to the server is opened.
    if (arcs.empty()) return kxlib::fail("no files to be shelved");
    ShelveRequest request = KX_TRY(make_shelve_request(id, std::move(arcs), rgx, pending, {}));

    // One connection carries the request, the returned file list and every upload, so these steps
    // must stay in this order.
    kxlib::Connection conn = KX_TRY(kxlib::connect_server(id.port));
    KX_CHECK(kxproto::send_request(conn, Code::ShelveAdd, request));
    std::vector<std::string> files = KX_TRY(read_file_list(conn));

    std::vector<UploadEntry> entries;
    entries.reserve(files.size());
    // entries stays index-aligned with files, so the hook's index i names files[i]; a file with no
    // usable local path gets no local path.
    for (const auto& arc : files) entries.push_back(UploadEntry{local_path_of(arc, table), {}, {}, {}});

    UploadHooks hooks{
        [&](std::size_t i, const UploadEntry& entry) -> std::optional<std::string> {
            // Only an entry whose digest is set and whose present flag holds false yields the
            // IndexPath text of its position and server path; every other entry yields nothing.
            if (!entry.object_digest || entry.present != false) return std::nullopt;
            return kxlib::json::to_json(kxproto::IndexPath{static_cast<std::int64_t>(i), files[i]});
        },
        {},
        watcher,
    };
    return upload_files_as<std::vector<std::string>>(conn, entries, shelve_upload, hooks);
}

Result<std::vector<ShelvedFiles>> shelve_query(const Identity& id, const std::vector<std::int64_t>& pending_list,
                                               const std::string& rgx) {
    // No archive paths and a pending of -1: the lists to query travel in pending_list.
    ShelveRequest request = KX_TRY(make_shelve_request(id, {}, rgx, -1, pending_list));
    auto lists = KX_TRY(single_recv<std::vector<std::vector<std::string>>>(id, Code::ShelveQuery, request));
    std::vector<ShelvedFiles> out;
    // Pairs by position up to the shorter list: with pending_list {3, 7, 9} and two lists in the
    // reply, the result is (3, first list) and (7, second list), and 9 is dropped.
    std::size_t n = std::min(lists.size(), pending_list.size());
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.emplace_back(pending_list[i], std::move(lists[i]));
    return out;
}

Result<std::vector<std::string>> shelve_delete(const Identity& id, std::int64_t pending,
                                               const std::vector<std::string>& path_list, const std::string& rgx) {
    kxlib::WorkspaceItem workspace = KX_TRY(fetch_workspace(id));
    kxlib::MappingTable table = kxlib::parse_mapping(workspace);
    std::vector<std::string> arcs;
    // Unlike shelve_add, directories are not expanded: each resolved archive path, including one
    // ending in "/", is sent as it stands, and an empty list is not refused here.
    for (auto& pair : resolve_shelve_paths(path_list, table)) arcs.push_back(std::move(pair.first));
    ShelveRequest request = KX_TRY(make_shelve_request(id, std::move(arcs), rgx, pending, {}));
    return single_recv<std::vector<std::string>>(id, Code::ShelveDelete, request);
}

}  // namespace kxclib
