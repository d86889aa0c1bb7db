/*
 * Runs the delete command: sends an open request of kind Delete, decodes the DeleteInfo list the
 * server returns, then removes the local copies that are unchanged since sync. delete_local_copies
 * checks every client path before it starts removing, so one refused path stops the command with
 * no local file gone.
 */
#include "kxclib/delete.h"

#include "kxclib/local_paths.h"
#include "kxlib/log.h"
#include "kxlib/text.h"
#include "kxlib/platform/platform.h"

namespace kxclib {

using kxlib::Result;
using kxproto::DeleteInfo;
using kxproto::DeleteItem;

namespace {

constexpr std::string_view log_target = "kxclib::delete";
namespace platform = kxlib::platform;

}  // namespace

Result<std::size_t> delete_local_copies(const DeleteInfo& info) {
    for (const DeleteItem& item : info.delete_item_list) {
        if (!item.client_file) continue;
        // Validating all items before the removal loop means a bad path fails the whole call with
        // nothing deleted; a ".." component gets its own message.
        if (auto fault = local_path_fault(*item.client_file)) {
            if (*fault == LocalPathFault::ParentComponent)
                return kxlib::fail(*item.client_file + " -- refused to delete a path with a \"..\" component");
            return kxlib::fail(refusal_text(*item.client_file, *fault));
        }
    }
    std::size_t deleted = 0;
    for (const DeleteItem& item : info.delete_item_list) {
        if (!item.client_file) continue;
        const std::string& path = *item.client_file;
        // A copy whose time cannot be read is kept like a changed one.
        auto file = platform::file_info(path);
        // Missing paths and entries that are not regular files, such as directories, are skipped.
        if (!file || file->kind != platform::FileKind::File) continue;
        // Only an exact match of the recorded mod_time with the file's millisecond mtime deletes
        // it; an item with no recorded time is kept.
        if (!item.mod_time || *item.mod_time != file->mtime_ms) continue;
        if (file->read_only) KX_CHECK(platform::set_read_only(path, false));
        // A failed removal ends the call at once, and files removed before it stay removed.
        KX_CHECK(platform::remove_file(path));
        kxlib::log::info(log_target, "delete file -- " + path);
        ++deleted;
    }
    return deleted;
}

Result<DeleteInfo> delete_files(const Identity& id, const std::vector<std::string>& path_list,
                                const std::string& rgx, std::int64_t pending) {
    if (kxlib::normalize_path(id.workspace).empty()) return kxlib::fail("workspace is empty");
    if (path_list.empty()) return kxlib::fail("no files to be delete");

    kxproto::OpenRequest request = KX_TRY(make_open_request(id, path_list, rgx, pending));
    std::string list = KX_TRY(open_exchange(id.port, kxproto::Code::Delete, request, log_target));
    DeleteInfo info = KX_TRY(kxproto::decode_json<DeleteInfo>(list));
    // The server has already opened the files by now; a local failure still returns only the
    // error.
    std::size_t deleted = KX_TRY(delete_local_copies(info));
    kxlib::log::info(log_target, "delete " + std::to_string(deleted) + " local files");
    return info;
}

}  // namespace kxclib
