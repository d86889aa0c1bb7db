#pragma once
// The second thread of a sync: takes downloaded files from the job channel in
// order, puts each in place read-only (or deletes the local file for a
// revision without content), and reports every placed file's modification
// time to the server on its own handle of the connection.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kxclib/sync_list.h"
#include "kxclib/sync_local.h"
#include "kxlib/channel.h"
#include "kxlib/worker.h"
#include "kxlib/error.h"
#include "kxlib/network.h"

namespace kxclib {

struct SyncJob {
    kxproto::SyncFile file;
    std::string temp_path;  // unused by a deletion
    // When set, a file found at the path when it is replaced or deleted must
    // be the one `seen` by the skip decision; a file the user changed or
    // created in the meantime stops the sync instead.
    bool guard = false;
    LocalState seen;
    std::int64_t written_ms = 0;  // the temporary file's last-write time
};

struct SyncResultEntry {
    std::string arc, local, version;
};
using SyncResult = std::vector<SyncResultEntry>;

struct SyncProgress {
    bool finished = false;
    std::uint64_t done = 0, total = 0;
};
using ProgressSink = kxlib::Sender<SyncProgress>;

// Processes jobs until the channel closes. After a failure it keeps draining
// the channel, removing the temporary files of the jobs it no longer places,
// and then returns the first failure. `failed` is raised at the failure.
kxlib::Result<SyncResult> run_finaliser(kxlib::Receiver<SyncJob>& jobs, kxlib::Connection& conn,
                                        ProgressSink* progress, std::uint64_t total,
                                        std::atomic<bool>* failed = nullptr);

// run_finaliser on its own thread, joined by wait() or on destruction.
class FinaliserThread {
public:
    static kxlib::Result<std::unique_ptr<FinaliserThread>> start(kxlib::Receiver<SyncJob> jobs,
                                                                 kxlib::Connection conn,
                                                                 std::optional<ProgressSink> progress,
                                                                 std::uint64_t total);
    FinaliserThread(const FinaliserThread&) = delete;
    FinaliserThread& operator=(const FinaliserThread&) = delete;
    ~FinaliserThread();

    // True once the finaliser has failed; the receiving side may stop early.
    bool failed() const { return failed_.load(std::memory_order_acquire); }
    kxlib::Result<SyncResult> wait();

private:
    FinaliserThread() = default;

    std::atomic<bool> failed_{false};
    std::unique_ptr<kxlib::Worker<SyncResult>> worker_;
};

}  // namespace kxclib
