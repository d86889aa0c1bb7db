#pragma once
// sync: brings workspace files to the revisions the server selects. The
// calling thread receives contents into temporary files; the finaliser thread
// puts them in place and reports their modification times.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kxclib/identity.h"
#include "kxclib/progress.h"
#include "kxproto/sync.h"
#include "kxclib/sync_finaliser.h"
#include "kxlib/records.h"

namespace kxclib {

struct SyncOptions {
    std::vector<std::string> path_list;
    std::vector<std::int64_t> change_list;
    bool force = false;
    std::string rgx;
    // Receives 0 of N first, then N after each finished file, then finished.
    std::optional<ProgressSink> progress;
    // Checked once per file, before its announcement is read.
    const std::atomic<bool>* stop = nullptr;
    // Told the files and bytes received so far, before each file's
    // announcement is read and once after the last; may stop the sync there.
    Watcher* watcher = nullptr;
};

// The placed files in processing order; skipped and deleted files are not listed.
kxlib::Result<SyncResult> sync(const Identity& id, const SyncOptions& options);

}  // namespace kxclib
