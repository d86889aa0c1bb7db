#pragma once
// The names of the depot as Windows sees them: every folder and file name of
// every row of `files` ("//a", "//a/b", "//a/b/c.txt" for //a/b/c.txt) with
// its upper-case spelling, so that the spellings of one name are found
// through an index, not by reading the depot.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kxs/store/meta_store.h"

namespace kxs::store {

// Records the names of a new row of `files`. With `indexed`, the folders it
// names were recorded in this transaction already and are passed over; the
// ones recorded now join it.
kxlib::Status index_names(Tx& tx, std::string_view file_path, std::set<std::string, std::less<>>* indexed = nullptr);
// Forgets the names of a removed row of `files` that no other row uses.
kxlib::Status unindex_names(Tx& tx, std::string_view file_path);
// The recorded names that are `name` in another letter case ("//a/B" for "//a/b").
kxlib::Result<std::vector<std::string>> other_spellings(Tx& tx, std::string_view name);
// Fills the index from `files` (a repository made before it existed).
kxlib::Status build_name_index(Tx& tx);

}  // namespace kxs::store
