/*
 * Submits workspace files as one change. submit sends the request built from the caller's paths
 * and reads back the server's list of file ids and archive paths. It maps each entry to a local
 * file with its modified time, then uploads through upload_files_as with two hooks. One hook
 * describes each file as a SubmitFileItem; the other marks the file read-only. A cancelled upload
 * undoes those read-only marks.
 */
#include "kxclib/submit.h"
#include "kxclib/reply_loop.h"

#include "kxclib/local_paths.h"
#include "kxclib/upload.h"
#include "kxclib/workspace_fetch.h"
#include "kxlib/log.h"
#include "kxlib/platform/platform.h"

namespace kxclib {

using kxlib::Result;
using kxlib::Status;
using kxproto::InfoHeader;

namespace {

constexpr std::string_view log_target = "kxclib::submit";

// Reads replies until the file list arrives: lock lines and warnings go to the
// log, other kinds are skipped, "Error" ends the command.
Result<std::vector<kxproto::IdPath>> read_file_list(kxlib::Connection& conn) {
    auto locked_files = [](std::string_view log_target, const std::string& detail) -> Status {
        auto paths = KX_TRY(kxproto::decode_json<std::vector<std::string>>(detail));
        for (const auto& path : paths) kxlib::log::info(log_target, path + " -- lock file.");
        return {};
    };
    // "Ok" replies and unrecognised kinds are skipped rather than ending the read; info replies
    // carry the locked paths.
    std::string detail = KX_TRY(read_reply(conn, {.decisive = kxproto::MsgKind::Recv, .log_target = log_target,
                                                  .ok = OnKind::Skip, .info = OnKind::Note,
                                                  .other = OnKind::Skip, .note = locked_files}));
    return kxproto::decode_json<std::vector<kxproto::IdPath>>(detail);
}

struct LocalFile {
    std::string path;
    // Milliseconds, taken from the file's mtime_ms.
    std::int64_t modified = 0;
};

// Finds the file on disk; the first file that cannot be found ends the command
// before anything is uploaded.
Result<LocalFile> resolve_local(const kxproto::IdPath& item, const kxlib::MappingTable& table,
                                const std::string& workspace) {
    kxlib::Translation local = kxlib::arc_to_client(item.file, table);
    // Excluded and unmapped paths fail with different texts, each naming the workspace.
    if (local.outcome == kxlib::Outcome::Excluded)
        return kxlib::fail(item.file + " -- disable path in workspace " + workspace);
    if (local.outcome == kxlib::Outcome::NotMapped)
        return kxlib::fail(item.file + " -- not mapping in workspace " + workspace);
    KX_CHECK(check_client_path(local.path));
    // Existence is checked before file_info, so a missing file gets its own message.
    if (!kxlib::platform::exists(local.path)) return kxlib::fail(local.path + " -- file doesn't exist");
    auto info = kxlib::platform::file_info(local.path);
    if (!info) return kxlib::fail(local.path + " -- failed to get modified time");
    return LocalFile{local.path, info->mtime_ms};
}

// Leaves an already read-only file untouched; remembers the files it marked.
Status mark_read_only(const std::string& path, std::vector<std::string>& marked) {
    kxlib::platform::FileInfo info = KX_TRY(kxlib::platform::file_info(path));
    // Files already read-only are not recorded, so the cancellation rollback never makes them
    // writable.
    if (info.read_only) return {};
    kxlib::log::trace(log_target, "set file readonly --> " + path);
    KX_CHECK(kxlib::platform::set_read_only(path, true));
    marked.push_back(path);
    return {};
}

}  // namespace

Result<InfoHeader> submit(const Identity& id, const std::vector<std::string>& path_list, const std::string& desc,
                          const std::string& rgx, std::int64_t pending, bool ignore_version, Watcher* watcher) {
    kxlib::WorkspaceItem workspace = KX_TRY(fetch_workspace(id));
    // The table is built before connecting, though it is used only once the file list returns.
    kxlib::MappingTable table = kxlib::parse_mapping(workspace);
    kxproto::SubmitRequest request{.header = KX_TRY(make_header(id)),
                          .workspace = kxlib::normalize_path(id.workspace),
                          .path_list = path_list,
                          .desc = desc,
                          .rgx = rgx,
                          .pending = pending,
                          .ignore_version = ignore_version};

    kxlib::Connection conn = KX_TRY(kxlib::connect_server(id.port));
    KX_CHECK(kxproto::send_request(conn, kxproto::Code::Submit, request));
    std::vector<kxproto::IdPath> files = KX_TRY(read_file_list(conn));

    std::vector<UploadEntry> entries;
    std::vector<std::int64_t> modified;
    entries.reserve(files.size());
    modified.reserve(files.size());
    // entries and modified stay index-aligned with files, so the hook's index i reads files[i] and
    // modified[i].
    for (const auto& item : files) {
        LocalFile local = KX_TRY(resolve_local(item, table, id.workspace));
        entries.push_back(UploadEntry{std::move(local.path), {}, {}, {}});
        modified.push_back(local.modified);
    }

    // Paths this command turned read-only; the second hook fills it, and it is walked only when
    // the upload is cancelled.
    std::vector<std::string> marked;
    UploadHooks hooks{
        [&](std::size_t i, const UploadEntry& entry) -> std::optional<std::string> {
            kxproto::SubmitFileItem item{.id = files[i].id,
                                         .hash = entry.object_digest.value_or(""),
                                         .modified = modified[i]};
            return kxlib::json::to_json(item);
        },
        [&](const UploadEntry& entry) { return mark_read_only(*entry.local_path, marked); },
        watcher,
    };
    auto header = upload_files_as<InfoHeader>(conn, entries, submit_upload, hooks);
    // Only a cancellation restores write access; other failures leave the marks in place.
    if (!header && header.error().kind == kxlib::ErrorKind::Cancelled)
        for (const std::string& path : marked) (void)kxlib::platform::set_read_only(path, false);
    return header;
}

}  // namespace kxclib
