#include "kxs/check.h"

namespace kxs {

Result<std::vector<std::string>> check_repository(Repository& repo) {
    std::vector<std::string> problems;
    auto tx = KX_TRY(repo.meta->read());
    auto integrity = KX_TRY(tx->query("PRAGMA integrity_check"));
    for (const Row& r : integrity)
        if (r.text(0) != "ok") problems.push_back("metadata: " + r.text(0));
    auto foreign = KX_TRY(tx->query("PRAGMA foreign_key_check"));
    for (const Row& r : foreign) problems.push_back("metadata: dangling reference in table " + r.text(0));
    return problems;
}

}  // namespace kxs
