#pragma once
// `kxs check`: verifies a repository and lists what is wrong; with repair, it
// first removes what interrupted work left behind (leftovers.h).
#include <string>
#include <vector>

#include "kxs/store/repository.h"

namespace kxs {

struct CheckReport {
    std::vector<std::string> removed;   // one text per leftover removed
    std::vector<std::string> problems;  // what is wrong; empty when the repository is clean
};

// Safe while processes serve the repository: what may belong to their work in
// flight is neither reported nor removed.
kxlib::Result<CheckReport> check_repository(store::Repository& repo, bool repair);

}  // namespace kxs
