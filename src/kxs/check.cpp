#include "kxs/check.h"

#include <algorithm>
#include <set>

#include "kxs/depot/upload.h"
#include "kxs/leftovers.h"
#include "kxs/store/blobs.h"
#include "kxs/store/integrity.h"
#include "kxs/store/revisions.h"
#include "kxs/store/shelves.h"

namespace kxs {

using kxlib::Result;
using kxlib::Status;
namespace {

// A stored content the metadata needs, and the text naming who needs it.
struct Need {
    std::string digest;
    std::string problem;
};

Status check_metadata(store::Repository& repo, std::vector<std::string>& problems) {
    auto tx = KX_TRY(repo.meta->read());
    for (std::string& p : KX_TRY(store::metadata_problems(*tx))) problems.push_back("metadata: " + p);
    return {};
}

// Every revision, shelved file and content row with its content.
Result<std::vector<Need>> load_needs(store::Tx& tx) {
    std::vector<Need> needs;
    for (const store::RevisionNeed& r : KX_TRY(store::revisions_with_content(tx)))
        needs.push_back({r.digest, "revision " + r.path + "#" + std::to_string(r.rev) + " has no content " + r.digest});
    for (const store::ShelvedNeed& s : KX_TRY(store::shelved_with_content(tx)))
        needs.push_back({s.digest, "shelved file " + s.path + " of change " + std::to_string(s.change_id) +
                                       " has no content " + s.digest});
    for (const std::string& digest : KX_TRY(store::recorded_digests(tx)))
        needs.push_back({digest, "content row without a stored content: " + digest});
    return needs;
}

std::vector<std::string> leftover_problems(const Leftovers& left) {
    std::vector<std::string> problems;
    for (const store::StoredFile& t : left.temporaries) problems.push_back("leftover temporary content: " + t.location);
    for (const std::string& d : left.contents) problems.push_back("unreferenced content: " + d);
    return problems;
}

// A content that vanished between the listing and now was dropped by a
// command that committed meanwhile; only a need that a fresh snapshot still
// has and the store still lacks is a problem.
Result<std::vector<std::string>> still_missing(store::Repository& repo, const std::vector<Need>& missing) {
    std::vector<std::string> problems;
    if (missing.empty()) return problems;
    auto tx = KX_TRY(repo.meta->read());
    auto needs = KX_TRY(load_needs(*tx));
    std::set<std::string> current;
    for (const Need& n : needs) current.insert(n.problem);
    for (const Need& n : missing)
        if (current.contains(n.problem) && !repo.blobs->contains(n.digest)) problems.push_back(n.problem);
    return problems;
}

}  // namespace

Result<CheckReport> check_repository(store::Repository& repo, bool repair) {
    CheckReport report;
    KX_CHECK(check_metadata(repo, report.problems));

    // The metadata is read before the store is listed: a content a later
    // commit refers to is then listed without a reference, but it is younger
    // than the horizon.
    RootView view = KX_TRY(view_root(repo));
    auto tx = KX_TRY(repo.meta->read());
    ContentRefs refs = KX_TRY(load_content_refs(*tx));
    std::vector<Need> needs = KX_TRY(load_needs(*tx));
    tx.reset();
    store::BlobListing listing = KX_TRY(repo.blobs->list());
    Leftovers left = KX_TRY(find_leftovers(*repo.blobs, listing, refs, view.horizon));
    if (repair) {
        Removal removal = remove_leftovers(repo, left, view.horizon);
        report.removed = std::move(removal.removed);
        report.problems.insert(report.problems.end(), removal.failures.begin(), removal.failures.end());
    } else {
        for (std::string& p : leftover_problems(left)) report.problems.push_back(std::move(p));
    }
    KX_CHECK(view.lock.release());
    report.problems.insert(report.problems.end(), listing.strays.begin(), listing.strays.end());

    // Every stored content must decompress to the bytes its name promises
    // (one removed meanwhile, by the repair or a command, is no problem).
    for (const std::string& digest : listing.contents)
        if (auto ok = depot::verify_blob(*repo.blobs, digest); !ok && repo.blobs->contains(digest))
            report.problems.push_back("content " + digest + " is damaged: " + ok.error());

    // Every revision, shelved file and content row must find its content.
    std::vector<Need> missing;
    for (const Need& n : needs)
        if (!std::binary_search(listing.contents.begin(), listing.contents.end(), n.digest)) missing.push_back(n);
    for (std::string& p : KX_TRY(still_missing(repo, missing))) report.problems.push_back(std::move(p));
    return report;
}

}  // namespace kxs
