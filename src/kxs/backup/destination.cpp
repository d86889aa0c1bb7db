/*
 * Prepares the folder a backup writes into. open_destination strips trailing slashes and refuses
 * the folder when it and the source root hold one another, checking before and after creating it.
 * It then requires a folder and takes its lock. An earlier backup is accepted only while its
 * marker's stamp still matches meta.db; otherwise the folder must be empty, and a "begun" marker
 * is written. Every marker is written through write_marker, which syncs a temporary file and
 * renames it over the old one. mark_complete records meta.db's size and modification time, and
 * check_unchanged compares them on the next run.
 */
#include "kxs/backup/destination.h"

#include <map>
#include <sstream>

#include "kxlib/platform/file.h"
#include "kxlib/platform/platform.h"

namespace kxs::backup {

using kxlib::Result;
using kxlib::Status;
namespace {

namespace fs = kxlib::platform;

// The canonical form of a path that may not exist yet: its nearest existing
// ancestor resolved, the rest appended.
Result<std::string> canonical_maybe_missing(const std::string& path) {
    // An existing path resolves directly; otherwise the recursion climbs to an existing ancestor.
    // E.g. /b/new/x, with only /b existing, gives canonical(/b), joined with new and then with x.
    if (fs::exists(path)) return fs::canonical_path(path);
    std::string parent = fs::parent_dir(path);
    // A bare relative name has an empty parent, and a path may be its own parent; both fall back
    // to the working directory so the recursion ends.
    if (parent.empty() || parent == path) parent = ".";
    return fs::join(KX_TRY(canonical_maybe_missing(parent)), fs::file_name(path));
}

bool is_within(const std::string& inner, const std::string& outer) {
    // Containment is judged by whole components: /data/repo is within /data, but /data/repository
    // is not, since the character after the prefix must be '/'. An outer path ending in '/' needs
    // no such test. Equal paths count as within.
    return inner == outer || (inner.starts_with(outer) && (outer.ends_with("/") || inner[outer.size()] == '/'));
}

// The marker holds "key value" lines.
Result<std::map<std::string, std::string>> read_marker(const std::string& path) {
    fs::File file = KX_TRY(fs::File::open_read(path));
    // At most 4096 bytes are read; the buffer is cut to the count read_full returns, and any text
    // past it is not seen.
    std::string text(4096, '\0');
    text.resize(KX_TRY(file.read_full(text.data(), text.size())));
    std::map<std::string, std::string> values;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        auto space = line.find(' ');
        // The key is everything before the first space, so "meta.db 123 456" maps meta.db to "123
        // 456". Lines without a space are dropped, and a repeated key keeps its last value.
        if (space != std::string::npos) values[line.substr(0, space)] = line.substr(space + 1);
    }
    return values;
}

Status write_marker(const std::string& dest, const std::string& text) {
    std::string path = fs::join(dest, marker_name);
    std::string temp = path + ".partial";
    (void)fs::remove_file(temp);
    {
        // create_new is used on the temporary, which is why a leftover from an interrupted write
        // is removed first; that removal's failure is ignored when there is nothing to remove.
        fs::File file = KX_TRY(fs::File::create_new(temp));
        KX_CHECK(file.write_all(text.data(), text.size()));
        KX_CHECK(file.sync());
        KX_CHECK(file.close());
    }
    // The data was synced before the rename, and the folder is synced after it so the rename
    // itself is made durable.
    KX_CHECK(fs::rename_replace(temp, path));
    return fs::sync_dir(dest);
}

// "<size> <modification time in ms>" of the metadata file, as the marker keeps it.
Result<std::string> meta_stamp(const std::string& dest) {
    auto info = KX_TRY(fs::file_info(fs::join(dest, "meta.db")));
    // E.g. a 4096-byte file with an mtime of 12345 ms gives "4096 12345".
    return std::to_string(info.size) + " " + std::to_string(info.mtime_ms);
}

// An earlier backup may be replaced only as it was written: a server that ran
// on it may have recorded work that exists nowhere else.
Status check_unchanged(const std::string& dest, const std::map<std::string, std::string>& marker) {
    std::string meta = fs::join(dest, "meta.db");
    auto stamp = marker.find("meta.db");
    auto wal = fs::file_info(meta + "-wal");
    // Counts as changed: a non-empty -wal file, any -journal file, or a meta.db whose current
    // stamp differs from the recorded one. A marker without a meta.db line, as mark_begun writes
    // it, or a missing meta.db skips the stamp test.
    bool changed = (wal && wal->size > 0) || fs::exists(meta + "-journal") ||
                   (stamp != marker.end() && fs::exists(meta) && KX_TRY(meta_stamp(dest)) != stamp->second);
    if (changed)
        return kxlib::fail("refusing to back up into " + dest +
                           ": its metadata changed since the backup that wrote it (was it served?); copy it "
                           "elsewhere if it holds work to keep, and back up into an empty folder");
    return {};
}

Status check_apart(const std::string& dest, const std::string& target, const std::string& source_root) {
    // The source is resolved as well, so both directions compare canonical paths.
    std::string source = KX_TRY(fs::canonical_path(source_root));
    if (is_within(target, source) || is_within(source, target))
        return kxlib::fail("refusing to back up " + source_root + " into " + dest + ": one folder holds the other");
    return {};
}

}  // namespace

Result<Destination> open_destination(const std::string& dest_text, const std::string& source_root) {
    std::string dest = dest_text;
    while (dest.size() > 1 && dest.ends_with("/")) dest.pop_back();
    // This first check runs before create_dirs, so a folder inside the source is never created
    // there.
    KX_CHECK(check_apart(dest, KX_TRY(canonical_maybe_missing(dest)), source_root));
    if (!fs::exists(dest)) KX_CHECK(fs::create_dirs(dest, true));
    // Once it exists, without ".." or links left to mislead.
    KX_CHECK(check_apart(dest, KX_TRY(fs::canonical_path(dest)), source_root));
    auto info = KX_TRY(fs::file_info(dest));
    if (info.kind != fs::FileKind::Directory) return kxlib::fail("refusing to back up into " + dest + ": not a folder");

    // A lock held elsewhere comes back as an empty result rather than an error, and gets its own
    // message.
    auto lock = KX_TRY(fs::FolderLock::take(dest));
    if (!lock) return kxlib::fail("another backup into " + dest + " is running");
    Destination out{dest, std::move(*lock), false};
    std::string marker = fs::join(dest, marker_name);
    // A marker, begun or complete, means an earlier backup that is reused incrementally only while
    // its metadata is untouched.
    if (fs::exists(marker)) {
        KX_CHECK(check_unchanged(dest, KX_TRY(read_marker(marker))));
        out.incremental = true;
        return out;
    }
    if (!KX_TRY(fs::list_dir(dest)).empty())
        return kxlib::fail("refusing to back up into " + dest + ": it is not empty and holds no earlier backup");
    // The begun marker goes in before any data, so an interrupted run leaves a folder the next run
    // recognises as its own.
    KX_CHECK(mark_begun(out, source_root));
    return out;
}

Status mark_begun(const Destination& dest, const std::string& source_root) {
    std::string source = KX_TRY(fs::canonical_path(source_root));
    // E.g. "kxs backup\nsource /srv/repo\nstate begun\n"; read_marker later keeps "kxs" → "backup"
    // and "source" → the path.
    return write_marker(dest.path, "kxs backup\nsource " + source + "\nstate begun\n");
}

Status mark_complete(const Destination& dest, const std::string& source_root) {
    std::string source = KX_TRY(fs::canonical_path(source_root));
    fs::LocalTime t = fs::local_time(fs::now_ms());
    char when[40];
    std::snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    // The stamp is taken after the backup wrote meta.db, so it is the one check_unchanged will
    // compare; a missing meta.db fails here.
    return write_marker(dest.path, "kxs backup\nsource " + source + "\nstate complete\nfinished " + when +
                                       " (local time)\nmeta.db " + KX_TRY(meta_stamp(dest.path)) + "\n");
}

}  // namespace kxs::backup
