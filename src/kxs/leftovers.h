#pragma once
// What interrupted work leaves in a repository, and its removal by start-up
// and by `kxs check --repair`:
//   - temporaries: uploads cut off while they were received;
//   - contents that nothing refers to: renamed into place before the
//     transaction that was to refer to them committed, or kept after the
//     transaction that dropped them;
//   - content rows that nothing refers to, whose content is gone.
// The last two are named by the content store's notes of unsettled contents
// (blob_store.h), written before the work that may leave them: start-up reads
// the temporaries and the notes, never the whole store, so it takes no longer
// as the depot grows. `kxs check` looks at every content and row.
//
// A process serving the root writes contents only after it joined the
// processes serving it (root_lock.h) and refreshes any content it relies on
// without storing it (blob_store.h). So a file unused since before every
// serving process joined is no upload's in flight; and while the root is held
// exclusive, no upload is in flight at all.
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "kxs/store/repository.h"
#include "kxs/store/root_lock.h"

namespace kxs {

// A leftover must have been last used before this time (milliseconds).
using Horizon = std::int64_t;
constexpr Horizon whole_past = std::numeric_limits<Horizon>::max();

// The root as a maintenance pass sees it: held exclusive when nobody serves
// it (the horizon is then the whole past), else the horizon before which no
// upload in flight can have used a file: the earliest join of the serving
// processes, less a margin for clocks.
struct RootView {
    store::RootLock lock;
    bool exclusive = false;
    Horizon horizon = 0;
};
kxlib::Result<RootView> view_root(store::Repository& repo);

// What the metadata refers to: digests of revisions and shelved files, and
// the digests of the content rows.
struct ContentRefs {
    std::set<std::string> referenced;
    std::set<std::string> rows;
};
kxlib::Result<ContentRefs> load_content_refs(store::Tx& tx);

struct Leftovers {
    std::vector<store::StoredFile> temporaries;
    std::vector<std::string> contents;  // stored, nothing refers to them
    std::vector<std::string> rows;      // nothing refers to them, no content stored
};
// Of the listing and the references, what was last used before the horizon.
// The references must have been read before the store was listed.
kxlib::Result<Leftovers> find_leftovers(const store::BlobStore& blobs, const store::BlobListing& listing,
                                        const ContentRefs& refs,
                                        Horizon horizon);

struct Removal {
    std::vector<std::string> removed;   // one text per file or row removed
    std::vector<std::string> failures;  // one text per removal that failed
};
// Removes each leftover under the write lock, checking again that nothing
// refers to it and that it was not used since the horizon.
Removal remove_leftovers(store::Repository& repo, const Leftovers& leftovers, Horizon horizon);

// The contents and rows the notes written before the horizon name, each
// unless something refers to it or it was used since the horizon; a note goes
// once nothing it names is left.
Removal settle_notes(store::Repository& repo, Horizon horizon);

// Start-up of a serving process: takes its place among the processes serving
// the root. It first removes the temporaries and settles the notes older than
// the horizon: alone, all of them. Returns the lock, held for the life of the
// process.
kxlib::Result<store::RootLock> join_serving_root(store::Repository& repo);

}  // namespace kxs
