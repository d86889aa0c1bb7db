#include "kxs/leftovers.h"

#include <algorithm>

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
    if (used || repo.blobs->contains(digest)) return false;
    KX_CHECK(store::forget_blob(*tx, digest));
    KX_CHECK(tx->commit());
    return true;
}

// Alone, every leftover; else the temporaries older than the horizon.
Result<Removal> sweep(store::Repository& repo, bool alone, Horizon horizon) {
    Leftovers found;
    if (alone) {
        auto tx = KX_TRY(repo.meta->read());
        ContentRefs refs = KX_TRY(load_content_refs(*tx));
        store::BlobListing listing = KX_TRY(repo.blobs->list());
        found = KX_TRY(find_leftovers(*repo.blobs, listing, refs, horizon));
    } else {
        for (store::StoredFile& t : KX_TRY(repo.blobs->list()).temporaries)
            if (t.used_ms < horizon) found.temporaries.push_back(std::move(t));
    }
    return remove_leftovers(repo, found, horizon);
}

}  // namespace

Result<RootView> view_root(store::Repository& repo) {
    const std::int64_t now = fs::now_ms();
    RootView view{KX_TRY(store::RootLock::open(repo.root, repo.meta.get()))};
    view.exclusive = KX_TRY(view.lock.exclusive_unless_served());
    if (view.exclusive) {
        view.horizon = whole_past;
        return view;
    }
    auto earliest = KX_TRY(view.lock.earliest_join());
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

Result<store::RootLock> join_serving_root(store::Repository& repo) {
    store::RootLock lock = KX_TRY(store::RootLock::open(repo.root, repo.meta.get()));
    const bool alone = KX_TRY(lock.exclusive_unless_served());
    Horizon horizon = whole_past;
    if (!alone) {
        KX_CHECK(lock.join_serving());
        auto earliest = KX_TRY(lock.earliest_join());
        horizon = earliest.value_or(fs::now_ms()) - clock_margin_ms;
    }
    if (alone) {
        // The leases of processes that served the root before are theirs no more.
        auto tx = KX_TRY(repo.meta->write());
        KX_CHECK(store::drop_all_leases(*tx));
        KX_CHECK(tx->commit());
    }
    auto swept = sweep(repo, alone, horizon);
    if (!swept) {
        log_line("start-up clean-up failed: " + swept.error());
    } else {
        for (const std::string& failure : swept->failures) log_line("start-up clean-up: " + failure);
        if (!swept->removed.empty())
            log_line("start-up clean-up: removed " + std::to_string(swept->removed.size()) +
                     " leftovers of interrupted work");
    }
    if (alone) KX_CHECK(lock.join_serving());
    return lock;
}

}  // namespace kxs
