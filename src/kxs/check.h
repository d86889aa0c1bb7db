#pragma once
// `kxs check`: verifies a repository and lists what is wrong.
#include <string>
#include <vector>

#include "kxs/store/repository.h"

namespace kxs {

// Every problem found, one text each; empty when the repository is clean.
kxlib::Result<std::vector<std::string>> check_repository(Repository& repo);

}  // namespace kxs
