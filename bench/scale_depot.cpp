// scale_depot ROOT COUNT [FILES_PER_CHANGE]
//
// Fills a stopped repository with COUNT submitted files through the store
// modules, as if FILES_PER_CHANGE-file submits had added them: file i is
// //depot/aNN/bNNN/fNNNNNNN.txt (100 files to a folder, 100,000 to an "a"
// folder). Every file gets the contents of //depot/seed/seed.txt, which a real
// submit must have put there first (its blob, its user, its workspace and
// host). Prints the seconds it took.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kxs/store/changes.h"
#include "kxs/store/files.h"
#include "kxs/store/repository.h"
#include "kxs/store/revisions.h"

namespace store = kxs::store;

namespace {

std::string bulk_path(long i) {
    char path[64];
    std::snprintf(path, sizeof path, "//depot/a%02ld/b%03ld/f%07ld.txt", i / 100000, (i / 100) % 1000, i);
    return path;
}

template <class T> T must(kxlib::Result<T> result, const char* what) {
    if (!result) {
        std::fprintf(stderr, "scale_depot: %s: %s\n", what, result.error().c_str());
        std::exit(1);
    }
    return std::move(*result);
}

void must(kxlib::Status status, const char* what) {
    if (!status) {
        std::fprintf(stderr, "scale_depot: %s: %s\n", what, status.error().c_str());
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: scale_depot ROOT COUNT [FILES_PER_CHANGE]\n");
        return 2;
    }
    long count = std::atol(argv[2]);
    long per_change = argc > 3 ? std::atol(argv[3]) : 1000;
    auto started = std::chrono::steady_clock::now();
    store::Repository repo = must(store::open_repository(argv[1]), "open");

    store::RevisionRow seed_rev;
    store::ChangeRow seed_change;
    {
        auto tx = must(repo.meta->read(), "read");
        auto seed = must(store::head_file(*tx, "//depot/seed/seed.txt"), "seed file");
        if (!seed) {
            std::fprintf(stderr, "scale_depot: submit //depot/seed/seed.txt first\n");
            return 1;
        }
        seed_rev = *must(store::revision_of(*tx, seed->id, seed->head_rev), "seed revision");
        seed_change = *must(store::change_of(*tx, seed_rev.change_id), "seed change");
    }

    for (long first = 0; first < count; first += per_change) {
        long end = std::min(count, first + per_change);
        auto tx = must(repo.meta->write(), "write");
        std::int64_t change = must(
            store::add_change(*tx, {store::ChangeStatus::Submitted, "bulk " + std::to_string(first),
                                    seed_change.user_id, seed_change.workspace_id.value_or(0), seed_change.workspace,
                                    seed_change.host, seed_change.created, seed_change.submit_time}),
            "change");
        std::vector<store::NewRevision> revisions;
        std::vector<std::int64_t> ids;
        for (long i = first; i < end; ++i) {
            std::int64_t id = must(store::add_file(*tx, bulk_path(i)), "file");
            ids.push_back(id);
            revisions.push_back({id, 1, change, store::FileAction::Add, seed_rev.digest, seed_rev.size,
                                 seed_rev.time, seed_change.user_id});
        }
        must(store::add_revisions(*tx, revisions), "revisions");
        must(store::advance_heads(*tx, ids), "heads");
        must(tx->commit(), "commit");
    }
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    std::printf("%.1f\n", took.count());
    return 0;
}
