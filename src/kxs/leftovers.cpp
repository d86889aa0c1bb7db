/*
 * Finds and removes what interrupted uploads leave: temporaries, stored contents nothing refers
 * to, and content rows without a content. Each content or row removal runs in a write transaction
 * that checks again that nothing refers to the digest and that the store has not used the content
 * since the horizon. view_root and join_serving_root derive that horizon from the root lock: the
 * whole past when the root is held exclusive, else the earliest join of the serving processes (or
 * now), less a ten-minute margin. Start-up sweeps only temporaries and notes, settling each note
 * in batches.
 */
#include "kxs/leftovers.h"

#include <algorithm>
#include <span>

#include "kxs/request_log.h"
#include "kxs/store/leases.h"
#include "kxs/store/blobs.h"

namespace kxs {

using kxlib::Result;
using kxlib::Status;
namespace fs = kxlib::platform;

namespace {

// Clocks may step back, and a shared file system may keep the time of another
// machine: a file is taken as older than a process only by this much more.
constexpr std::int64_t clock_margin_ms = 10 * 60 * 1000;

// Returns false, committing nothing, when something refers to the digest or the store declines to
// remove a content used since the horizon; the row is forgotten only after the file went.
Result<bool> remove_content(store::Repository& repo, const std::string& digest, Horizon horizon) {
    auto tx = KX_TRY(repo.meta->write());
    bool used = KX_TRY(store::blob_referenced(*tx, digest));
    if (used) return false;
    if (!KX_TRY(repo.blobs->remove_unused_since(digest, horizon))) return false;
    KX_CHECK(store::forget_blob(*tx, digest));
    KX_CHECK(tx->commit());
    return true;
}

Result<bool> remove_row(store::Repository& repo, const std::string& digest) {
    auto tx = KX_TRY(repo.meta->write());
    bool used = KX_TRY(store::blob_referenced(*tx, digest));
    // A row whose content is in the store is kept; only a row with neither a reference nor a
    // stored content goes.
    if (used || repo.blobs->contains(digest)) return false;
    KX_CHECK(store::forget_blob(*tx, digest));
    KX_CHECK(tx->commit());
    return true;
}

// A crash may leave a note of many contents (a large submit): they are
// settled this many to a transaction.
constexpr std::size_t digests_per_transaction = 256;

// Of the digests, each content and row nothing refers to and unused since the
// horizon goes; false when one stays for all that.
Result<bool> settle_digests(store::Repository& repo, std::span<const std::string> digests, Horizon horizon,
                            std::vector<std::string>& removed) {
    bool settled = true;
    std::vector<std::string> done;
    auto tx = KX_TRY(repo.meta->write());
    for (const std::string& digest : digests) {
        // A referenced digest counts as settled: its content is meant to stay.
        if (KX_TRY(store::blob_referenced(*tx, digest))) continue;
        const bool stored = repo.blobs->contains(digest);
        if (stored && !KX_TRY(repo.blobs->remove_unused_since(digest, horizon))) {
            settled = false;  // an upload in flight relies on it
            continue;
        }
        // The row is forgotten whether or not a content was stored; the texts reach the caller's
        // list only after the commit succeeded.
        const bool row = KX_TRY(store::blob_recorded(*tx, digest));
        if (row) KX_CHECK(store::forget_blob(*tx, digest));
        if (stored) done.push_back("removed unreferenced content: " + digest);
        else if (row) done.push_back("removed content row without a stored content: " + digest);
    }
    KX_CHECK(tx->commit());
    removed.insert(removed.end(), done.begin(), done.end());
    return settled;
}

// What interrupted work left: the temporaries and the contents of the notes
// older than the horizon (alone, the horizon is the whole past).
Result<Removal> sweep(store::Repository& repo, Horizon horizon) {
    Leftovers found;
    for (store::StoredFile& t : KX_TRY(repo.blobs->list_temporaries()))
        if (t.used_ms < horizon) found.temporaries.push_back(std::move(t));
    Removal removal = remove_leftovers(repo, found, horizon);
    Removal settled = settle_notes(repo, horizon);
    removal.removed.insert(removal.removed.end(), settled.removed.begin(), settled.removed.end());
    removal.failures.insert(removal.failures.end(), settled.failures.begin(), settled.failures.end());
    return removal;
}

}  // namespace

Result<RootView> view_root(store::Repository& repo) {
    const std::int64_t now = fs::now_ms();
    RootView view{KX_TRY(store::RootLock::open(repo.root, repo.meta.get()))};
    view.exclusive = KX_TRY(view.lock.exclusive_unless_served());
    if (view.exclusive) {
        // Held exclusive, nobody else serves the root, so every file counts as older than the
        // horizon.
        view.horizon = whole_past;
        return view;
    }
    auto earliest = KX_TRY(view.lock.earliest_join());
    // With now at 1,000,000 ms and the earliest join at 900,000 ms, the horizon is 900,000 −
    // 600,000 = 300,000 ms; with no join recorded it is now less the margin.
    view.horizon = std::min(now, earliest.value_or(now)) - clock_margin_ms;
    return view;
}

Result<ContentRefs> load_content_refs(store::Tx& tx) {
    ContentRefs refs;
    refs.referenced = KX_TRY(store::referenced_digests(tx));
    refs.rows = KX_TRY(store::recorded_digests(tx));
    return refs;
}

Result<Leftovers> find_leftovers(const store::BlobStore& blobs, const store::BlobListing& listing,
                                 const ContentRefs& refs,
                                 Horizon horizon) {
    Leftovers found;
    for (const store::StoredFile& t : listing.temporaries)
        if (t.used_ms < horizon) found.temporaries.push_back(t);
    for (const std::string& digest : listing.contents) {
        // A content with no recorded last use is not taken.
        if (refs.referenced.contains(digest)) continue;
        auto used = KX_TRY(blobs.last_used(digest));
        if (used && *used < horizon) found.contents.push_back(digest);
    }
    for (const std::string& digest : refs.rows)
        if (!refs.referenced.contains(digest) &&
            !std::binary_search(listing.contents.begin(), listing.contents.end(), digest))
            found.rows.push_back(digest);
    return found;
}

Removal remove_leftovers(store::Repository& repo, const Leftovers& leftovers, Horizon horizon) {
    Removal out;
    for (const store::StoredFile& t : leftovers.temporaries) {
        // Failures are collected rather than returned, so one failed removal does not stop the
        // others; a false result means nothing was removed and nothing is reported.
        auto removed = repo.blobs->remove_temporary(t.name);
        if (!removed) out.failures.push_back("cannot remove leftover temporary content " + t.location + ": " +
                                             removed.error());
        else if (*removed) out.removed.push_back("removed leftover temporary content: " + t.location);
    }
    for (const std::string& digest : leftovers.contents) {
        auto removed = remove_content(repo, digest, horizon);
        if (!removed) out.failures.push_back("cannot remove unreferenced content " + digest + ": " + removed.error());
        else if (*removed) out.removed.push_back("removed unreferenced content: " + digest);
    }
    for (const std::string& digest : leftovers.rows) {
        auto removed = remove_row(repo, digest);
        if (!removed) out.failures.push_back("cannot remove content row " + digest + ": " + removed.error());
        else if (*removed) out.removed.push_back("removed content row without a stored content: " + digest);
    }
    return out;
}

Removal settle_notes(store::Repository& repo, Horizon horizon) {
    Removal out;
    auto notes = repo.blobs->unsettled_notes();
    if (!notes) {
        out.failures.push_back("cannot read the notes of unsettled contents: " + notes.error());
        return out;
    }
    for (const store::UnsettledNote& note : *notes) {
        if (note.written_ms >= horizon) continue;  // its process may still be at work
        bool settled = true;
        std::span<const std::string> digests = note.digests;
        // A note of 600 digests, for example, is settled in batches of 256, 256 and 88, each in
        // its own transaction.
        for (std::size_t at = 0; at < digests.size(); at += digests_per_transaction) {
            auto batch = settle_digests(repo, digests.subspan(at, std::min(digests_per_transaction, digests.size() - at)),
                                        horizon, out.removed);
            if (!batch) out.failures.push_back("cannot settle the contents " + note.location + " names: " + batch.error());
            // A failed batch marks the note unsettled, but the later batches still run.
            settled = settled && batch && *batch;
        }
        // The note stays while any digest it names is left, so a later sweep tries again.
        if (!settled) continue;
        if (auto gone = repo.blobs->settle(note.name); !gone)
            out.failures.push_back("cannot remove the note " + note.location + ": " + gone.error());
    }
    return out;
}

Result<store::RootLock> join_serving_root(store::Repository& repo) {
    store::RootLock lock = KX_TRY(store::RootLock::open(repo.root, repo.meta.get()));
    const bool alone = KX_TRY(lock.exclusive_unless_served());
    Horizon horizon = whole_past;
    if (!alone) {
        KX_CHECK(lock.join_serving());
        auto earliest = KX_TRY(lock.earliest_join());
        // The process joins before reading the earliest join; with no join recorded, the horizon
        // is now less the margin.
        horizon = earliest.value_or(fs::now_ms()) - clock_margin_ms;
    }
    if (alone) {
        // The leases of processes that served the root before are theirs no more.
        auto tx = KX_TRY(repo.meta->write());
        KX_CHECK(store::drop_all_leases(*tx));
        KX_CHECK(tx->commit());
    }
    auto swept = sweep(repo, horizon);
    // A failed sweep is only logged: start-up goes on and the lock is still returned.
    if (!swept) {
        log_line("start-up clean-up failed: " + swept.error());
    } else {
        for (const std::string& failure : swept->failures) log_line("start-up clean-up: " + failure);
        if (!swept->removed.empty())
            log_line("start-up clean-up: removed " + std::to_string(swept->removed.size()) +
                     " leftovers of interrupted work");
    }
    // Alone, the sweep ran with the whole past as its horizon while the root was still held
    // exclusive, and the process joins only afterwards.
    if (alone) KX_CHECK(lock.join_serving());
    return lock;
}

}  // namespace kxs
