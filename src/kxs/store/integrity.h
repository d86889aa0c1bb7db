#pragma once
// The metadata database's own consistency: its pages and indexes, and
// references between its tables.
#include <string>
#include <vector>

#include "kxs/store/meta_store.h"

namespace kxs::store {

// One text per fault the database reports of itself; empty when sound.
kxlib::Result<std::vector<std::string>> metadata_problems(Tx& tx);

}  // namespace kxs::store
