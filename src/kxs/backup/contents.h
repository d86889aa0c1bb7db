#pragma once
// The contents half of a backup: every content the metadata snapshot refers
// to, placed in the backup's objects/ folder. Contents never change once
// stored, so one already in the backup with the recorded size is kept as it
// is, and a repeated backup only adds what is new.
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "kxlib/error.h"
#include "kxs/backup/progress.h"

namespace kxs::backup {

// A content the snapshot refers to: its digest and the size of its stored stream.
struct Content {
    std::string digest;
    std::uint64_t stored_size = 0;
};

struct ContentCounts {
    std::uint64_t linked = 0;   // new in the backup, as a second name of the source's file
    std::uint64_t copied = 0;   // new in the backup, as a copy
    std::uint64_t present = 0;  // there from an earlier backup (of those the last place() wanted)
    std::uint64_t removed = 0;  // in the backup, but no longer referred to
    std::uint64_t bytes = 0;    // bytes of the new ones
};

class ContentCopier {
public:
    // link: hard-link where both folders share a file system, copying otherwise.
    ContentCopier(std::string from_objects, std::string to_objects, bool link, Progress& progress);

    // Places the wanted contents. No content is ever seen incomplete under its
    // name (a hard link is whole at once; a copy goes to a temporary name first
    // and to its own once flushed), and all are on disk when this returns.
    // Returns the digests the source does not hold.
    kxlib::Result<std::vector<std::string>> place(const std::vector<Content>& wanted);
    // Removes from the backup the contents not wanted and leftover temporary files.
    kxlib::Status prune(const std::vector<Content>& wanted);

    const ContentCounts& counts() const { return counts_; }
    // Source contents whose size is not the recorded one; left out of the backup.
    const std::vector<std::string>& damaged() const { return damaged_; }

private:
    struct Pending {
        std::string temp, target;
    };
    kxlib::Result<bool> place_one(const Content& content);
    void report_damaged(const Content& content, std::uint64_t size);
    // Renames the copies made so far into place, flushed before and after.
    kxlib::Status flush_pending();

    std::string from_, to_, temp_dir_;
    bool link_;
    Progress& progress_;
    ContentCounts counts_;
    std::vector<std::string> damaged_, damaged_digests_;
    std::unordered_set<std::string> placed_;  // by this backup, over all its snapshots
    std::vector<Pending> pending_;
    std::uint64_t pending_bytes_ = 0;
    bool unflushed_ = false;  // placed since the last flush
    std::unordered_set<std::string> fan_outs_;  // folders known to exist
};

}  // namespace kxs::backup
