/*
 * Hands back the database's own integrity report without change.
 */
#include "kxs/store/integrity.h"

namespace kxs::store {

using kxlib::Result;

Result<std::vector<std::string>> metadata_problems(Tx& tx) { return tx.integrity_problems(); }

}  // namespace kxs::store
