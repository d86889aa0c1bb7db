/*
 * Places the contents a metadata snapshot refers to in the backup's objects folder. place() keeps
 * a content already there at the recorded size; otherwise it hard-links the content from the
 * repository or copies it under a temporary name. Copies are renamed into place in batches,
 * between two file-system flushes. prune() then removes files the final wanted list does not name,
 * plus the temporary folder. Counts, damage reports and the set of placed digests persist across
 * place() calls, so retried snapshots count each content once.
 */
#include "kxs/backup/contents.h"

#include <algorithm>
#include <unordered_set>

#include "kxlib/platform/file.h"
#include "kxlib/platform/file_copy.h"
#include "kxlib/platform/platform.h"
#include "kxs/store/file_blob_layout.h"

namespace kxs::backup {

using kxlib::Result;
using kxlib::Status;
namespace {

namespace fs = kxlib::platform;

// Copies are flushed and renamed in batches: one flush of the file system for many files.
constexpr std::size_t batch_files = 16384;
// A batch is flushed at 16384 copies or 1 GiB of copied bytes, whichever comes first.
constexpr std::uint64_t batch_bytes = 1ull << 30;

// A digest names a file: lowercase hex only, never a path.
bool is_digest_text(const std::string& digest) {
    // The digest becomes a file name under objects. Allowing only 3 to 256 lowercase hex
    // characters keeps a '/' or ".." in the metadata from naming a path elsewhere.
    return digest.size() >= 3 && digest.size() <= 256 &&
           std::ranges::all_of(digest, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

ContentCopier::ContentCopier(std::string from_objects, std::string to_objects, bool link, Progress& progress)
    : from_(std::move(from_objects)),
      to_(std::move(to_objects)),
      temp_dir_(fs::join(to_, store::blob_temp_folder)),
      link_(link),
      progress_(progress) {}

Result<std::vector<std::string>> ContentCopier::place(const std::vector<Content>& wanted) {
    // What an interrupted backup left; this one writes its own temporary files afresh.
    KX_CHECK(fs::create_dirs(temp_dir_));
    // Only plain files are removed; the folder stays for this run's copies.
    for (const fs::DirEntry& entry : KX_TRY(fs::list_dir(temp_dir_)))
        if (entry.kind == fs::FileKind::File) KX_CHECK(fs::remove_file(fs::join(temp_dir_, entry.name)));
    // present is recounted on each call; the other counts accumulate over the whole backup.
    counts_.present = 0;
    std::vector<std::string> missing;
    std::uint64_t done = 0;
    for (const Content& content : wanted) {
        // Invalid or damaged contents return true and are reported through damaged(); only a
        // content the source lacks goes to missing.
        if (!KX_TRY(place_one(content))) missing.push_back(content.digest);
        progress_.contents(++done, wanted.size(), counts_.bytes);
        if (pending_.size() >= batch_files || pending_bytes_ >= batch_bytes) KX_CHECK(flush_pending());
    }
    KX_CHECK(flush_pending());
    // Hard links never enter pending_. So when links were made after the last batch, one more
    // flush makes them durable.
    if (unflushed_) KX_CHECK(fs::sync_filesystem(to_));
    unflushed_ = false;
    return missing;
}

// False when the source does not hold the content.
Result<bool> ContentCopier::place_one(const Content& content) {
    if (!is_digest_text(content.digest)) {
        damaged_.push_back("the metadata names a content by an invalid digest: " + content.digest);
        return true;
    }
    std::string target = store::blob_file_path(to_, content.digest);
    auto there = fs::link_info(target);
    // Contents never change, so the same name at the recorded size means the same content. placed_
    // keeps a content this backup placed in an earlier attempt from being counted as present.
    if (there && there->kind == fs::FileKind::File && there->size == content.stored_size) {
        if (!placed_.contains(content.digest)) ++counts_.present;
        return true;
    }
    std::string source = store::blob_file_path(from_, content.digest);
    std::string fan_out = fs::parent_dir(target);
    // fan_outs_ saves a create_dirs call for every content that shares a parent folder.
    if (!fan_outs_.contains(fan_out)) {
        KX_CHECK(fs::create_dirs(fan_out));
        fan_outs_.insert(fan_out);
    }

    // A hard link shows the whole content under its name at once; a copy
    // takes a temporary name until it is complete and flushed.
    bool linked = false;
    if (link_) {
        // The source's size is checked before its name is shown in the backup.
        auto found = fs::link_info(source);
        if (!found || found->kind != fs::FileKind::File) return false;  // never there, or removed meanwhile
        // A source of the wrong size is left out of the backup and reported; it is not treated as
        // missing.
        if (found->size != content.stored_size) {
            report_damaged(content, found->size);
            return true;
        }
        // A target that exists but failed the size check above is removed, so the link can take
        // its name.
        if (there) KX_CHECK(fs::remove_file(target));  // the wrong size
        auto made = fs::hard_link(source, target);
        // A failed link whose source is gone means the content was removed meanwhile, and it is
        // reported as missing. Any other failure becomes an error through KX_TRY below.
        if (!made && !fs::exists(source)) return false;
        linked = KX_TRY(std::move(made));
        // The link returned false without an error: linking is turned off for the rest of the run,
        // and this content falls through to the copy.
        if (!linked) {
            progress_.line("contents cannot be hard-linked into the backup (another file system?): copying them");
            link_ = false;
        }
    }
    if (!linked) {
        std::string temp = fs::join(temp_dir_, content.digest);
        auto copied = fs::copy_file(source, temp);
        // As with the link: a vanished source counts as missing, and any other copy failure is an
        // error.
        if (!copied && !fs::exists(source)) return false;
        std::uint64_t size = KX_TRY(std::move(copied));
        // The size is checked on the copy itself, the file the backup will hold.
        if (size != content.stored_size) {
            KX_CHECK(fs::remove_file(temp));
            report_damaged(content, size);
            return true;
        }
        pending_.push_back({std::move(temp), std::move(target)});
        pending_bytes_ += size;
    }
    // Exactly one of linked and copied grows per newly placed content.
    ++(linked ? counts_.linked : counts_.copied);
    counts_.bytes += content.stored_size;
    placed_.insert(content.digest);
    unflushed_ = true;
    return true;
}

void ContentCopier::report_damaged(const Content& content, std::uint64_t size) {
    // A content found damaged in several snapshot attempts is reported only once.
    if (std::ranges::find(damaged_digests_, content.digest) != damaged_digests_.end()) return;
    damaged_digests_.push_back(content.digest);
    damaged_.push_back("content " + content.digest + " in the repository has " + std::to_string(size) +
                       " bytes where its record says " + std::to_string(content.stored_size) +
                       "; it is not in the backup");
}

// The first flush makes the copies' data durable before any rename shows them under their names;
// the second makes the renames durable.
Status ContentCopier::flush_pending() {
    if (pending_.empty()) return {};
    KX_CHECK(fs::sync_filesystem(to_));
    for (const Pending& p : pending_) KX_CHECK(fs::rename_replace(p.temp, p.target));
    KX_CHECK(fs::sync_filesystem(to_));
    pending_.clear();
    pending_bytes_ = 0;
    unflushed_ = false;
    return {};
}

// keep holds the final wanted list; this runs after the new metadata is installed.
Status ContentCopier::prune(const std::vector<Content>& wanted) {
    std::unordered_set<std::string> keep;
    for (const Content& c : wanted) keep.insert(c.digest);
    for (const fs::DirEntry& fan : KX_TRY(fs::list_dir(to_))) {
        if (fan.kind != fs::FileKind::Directory) continue;
        std::string dir = fs::join(to_, fan.name);
        // Every file in the temporary folder is removed, but none of them counts as removed. In
        // the other folders, only files whose names are not wanted digests are removed.
        bool temp = fan.name == store::blob_temp_folder;
        for (const fs::DirEntry& entry : KX_TRY(fs::list_dir(dir))) {
            if (entry.kind != fs::FileKind::File || (!temp && keep.contains(entry.name))) continue;
            KX_CHECK(fs::remove_file(fs::join(dir, entry.name)));
            if (!temp) ++counts_.removed;
        }
        // The temporary folder itself goes once emptied.
        if (temp) KX_CHECK(fs::remove_empty_dir(dir));
    }
    return fs::sync_filesystem(to_);
}

}  // namespace kxs::backup
