/*
 * Runs a backup in a fixed order: check the root, open the destination, copy the root's other
 * files, snapshot the SQLite metadata and place every content it refers to, then install the
 * metadata, prune and mark the backup complete. The snapshot is retaken up to three times while
 * contents it names are missing. Problems that leave the backup short are returned as text;
 * failures that stop it are errors. run_backup turns both into progress lines and an exit code.
 */
#include "kxs/backup/backup.h"

#include "kxlib/platform/file.h"
#include "kxlib/platform/platform.h"
#include "kxs/backup/contents.h"
#include "kxs/backup/destination.h"
#include "kxs/backup/progress.h"
#include "kxs/backup/root_files.h"
#include "kxs/store/blobs.h"
#include "kxs/store/meta_store.h"
#include "kxs/store/repository.h"
#include "kxs/store/sqlite_snapshot.h"

namespace kxs::backup {

using kxlib::Result;
using kxlib::Status;
namespace {

namespace fs = kxlib::platform;

// A content can vanish between the snapshot and its copy when a command made
// it unreferenced meanwhile; a newer snapshot no longer refers to it.
constexpr int snapshot_attempts = 3;

// Removes the partial snapshot along with any journal, WAL or shared-memory file beside it, so a
// new snapshot does not start next to stale companions.
Status remove_snapshot_files(const std::string& path) {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"})
        if (fs::exists(path + suffix)) KX_CHECK(fs::remove_file(path + suffix));
    return {};
}

// Reads the snapshot, not the live database, so the contents listed match exactly the metadata
// that will be installed.
Result<std::vector<Content>> referenced_contents(const std::string& snapshot) {
    auto meta = KX_TRY(store::open_sqlite_meta_store(snapshot, false));
    auto tx = KX_TRY(meta->read());
    std::vector<Content> contents;
    for (store::StoredBlob& blob : KX_TRY(store::stored_blobs(*tx)))
        contents.push_back({std::move(blob.digest), static_cast<std::uint64_t>(blob.stored_size)});
    return contents;
}

// Every problem that leaves the backup short of the repository; empty when complete.
Result<std::vector<std::string>> backup(const BackupOptions& options, Progress& progress) {
    // Refuses a folder that is not a repository root; one of an older kxs is
    // copied as it is (upgrade it, or the restored copy, with kxs upgrade).
    (void)KX_TRY(store::open_repository(options.root, store::SchemaCheck::Known));
    Destination dest = KX_TRY(open_destination(options.dest, options.root));
    progress.line((dest.incremental ? "adding to the backup in " : "new backup in ") + dest.path + " of " +
                  options.root);
    if (std::uint64_t files = KX_TRY(copy_root_files(options.root, dest.path, progress)); files > 0)
        progress.line("other files of the root: " + std::to_string(files) + " copied");

    std::string snapshot = fs::join(dest.path, "meta.db.partial");
    ContentCopier copier(fs::join(options.root, "objects"), fs::join(dest.path, "objects"), options.link, progress);
    std::vector<Content> wanted;
    std::vector<std::string> missing;
    // Each attempt takes a fresh snapshot. A content removed between the snapshot and its copy
    // shows up as missing, and a newer snapshot no longer names it. After the third attempt, the
    // remaining missing digests are reported instead of being fatal.
    for (int attempt = 1;; ++attempt) {
        KX_CHECK(remove_snapshot_files(snapshot));
        store::SnapshotSize size = KX_TRY(store::snapshot_sqlite(fs::join(options.root, "meta.db"), snapshot));
        KX_CHECK(fs::make_private(snapshot));  // password hashes
        wanted = KX_TRY(referenced_contents(snapshot));
        progress.line("metadata: snapshot of " + bytes_text(static_cast<std::uint64_t>(size.bytes)) +
                      " taken; it refers to " + std::to_string(wanted.size()) + " contents");
        missing = KX_TRY(copier.place(wanted));
        if (missing.empty() || attempt == snapshot_attempts) break;
        progress.line(std::to_string(missing.size()) +
                      " contents the snapshot refers to are not in the repository (removed since?): taking a "
                      "new snapshot");
    }

    // The contents are on disk: the metadata that refers to them may follow.
    KX_CHECK(mark_begun(dest, options.root));
    // The snapshot gets its final name only now, after place() has put every content it names on
    // disk.
    KX_CHECK(fs::rename_replace(snapshot, fs::join(dest.path, "meta.db")));
    // Flushes the folder so the rename itself is durable before the backup is marked complete.
    KX_CHECK(fs::sync_dir(dest.path));
    // Pruning follows the new metadata: contents named only by the replaced metadata are removed
    // now.
    KX_CHECK(copier.prune(wanted));
    KX_CHECK(mark_complete(dest, options.root));

    const ContentCounts& n = copier.counts();
    progress.line("contents: " + std::to_string(wanted.size()) + " referenced, " +
                  std::to_string(n.linked + n.copied) + " new (" + std::to_string(n.linked) + " linked, " +
                  std::to_string(n.copied) + " copied, " + bytes_text(n.bytes) + "), " + std::to_string(n.present) +
                  " already there, " + std::to_string(n.removed) + " removed");
    // Damaged contents are listed first, then the digests still missing after the last attempt.
    std::vector<std::string> problems = copier.damaged();
    for (const std::string& digest : missing)
        problems.push_back("content " + digest + " that the metadata refers to is missing from the repository");
    return problems;
}

}  // namespace

// Returns 1 both when the backup stopped on an error and when it finished with contents left out;
// it returns 0 only when no problem was reported.
int run_backup(const BackupOptions& options) {
    Progress progress;
    auto problems = backup(options, progress);
    if (!problems) {
        progress.line("failed: " + problems.error());
        return 1;
    }
    for (const std::string& problem : *problems) progress.line(problem);
    if (!problems->empty()) {
        progress.line("finished in " + progress.elapsed() + " with " + std::to_string(problems->size()) +
                      " contents left out; `kxs check --root " + options.root + "` lists the repository's problems");
        return 1;
    }
    progress.line("complete in " + progress.elapsed());
    return 0;
}

}  // namespace kxs::backup
