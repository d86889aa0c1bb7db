#include "kxs/store/integrity.h"

namespace kxs::store {

using kxlib::Result;

// SQLite's own checks; another backend answers them its own way.
Result<std::vector<std::string>> metadata_problems(Tx& tx) {
    std::vector<std::string> problems;
    for (const Row& r : KX_TRY(tx.query("PRAGMA integrity_check")))
        if (r.text(0) != "ok") problems.push_back(r.text(0));
    for (const Row& r : KX_TRY(tx.query("PRAGMA foreign_key_check")))
        problems.push_back("dangling reference in table " + r.text(0));
    return problems;
}

}  // namespace kxs::store
