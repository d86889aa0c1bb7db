/*
 * Copies a repository root into a backup folder. Only at the top level are meta.db, its journal
 * files, objects, serve.lock and the marker left out; nested folders are copied whole through
 * recursion. Each file is copied to a temporary beside its target and then renamed over the
 * target, so an earlier backup's file is replaced only by a finished copy. Entries that are
 * neither files nor folders are reported through Progress and skipped. The count covers regular
 * files at all levels.
 */
#include "kxs/backup/root_files.h"

#include "kxlib/platform/file.h"
#include "kxlib/platform/file_copy.h"
#include "kxlib/platform/platform.h"
#include "kxs/backup/destination.h"

namespace kxs::backup {

using kxlib::Result;
namespace {

namespace fs = kxlib::platform;

// serve.lock names the processes serving the source; a copy would name them for DEST.
bool is_repository_data(const std::string& name) {
    // Prefix matches also take in meta.db-wal, meta.db-journal and the marker's ".partial"
    // temporary.
    return name.starts_with("meta.db") || name == "objects" || name == "serve.lock" ||
           name.starts_with(marker_name);
}

// Copies the folder's files and folders; at the root, all but the repository's own data.
Result<std::uint64_t> copy_tree(const std::string& from, const std::string& to, bool at_root, Progress& progress) {
    std::uint64_t files = 0;
    for (const fs::DirEntry& entry : KX_TRY(fs::list_dir(from))) {
        if (at_root && is_repository_data(entry.name)) continue;
        std::string source = fs::join(from, entry.name), target = fs::join(to, entry.name);
        if (entry.kind == fs::FileKind::Directory) {
            KX_CHECK(fs::create_dirs(target, true));
            // A folder is created even when it is empty, and the files inside it add to the count.
            files += KX_TRY(copy_tree(source, target, false, progress));
        } else if (entry.kind == fs::FileKind::File) {
            std::string temp = target + ".kxs-backup-partial";
            // A temporary left by an interrupted run is removed before the copy.
            if (fs::exists(temp)) KX_CHECK(fs::remove_file(temp));
            KX_CHECK(fs::copy_file(source, temp));
            KX_CHECK(fs::rename_replace(temp, target));
            ++files;
        } else {
            progress.line("skipped " + source + ": not a file or a folder");
        }
    }
    return files;
}

}  // namespace

Result<std::uint64_t> copy_root_files(const std::string& root, const std::string& dest, Progress& progress) {
    return copy_tree(root, dest, true, progress);
}

}  // namespace kxs::backup
