#pragma once
// The names of the depot as Windows sees them: every folder and file name of
// every row of `files` ("//a", "//a/b", "//a/b/c.txt" for //a/b/c.txt) with
// its upper-case spelling, so that the spellings of one name are found
// through an index, not by reading the depot. And the last name of every
// file path ("c.txt" for //a/b/c.txt), so that find by name reads only the
// files whose last name could match.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kxs/store/meta_store.h"

namespace kxs::store {

// The last name of a path: "c.txt" for "//a/b/c.txt".
std::string_view last_name(std::string_view path);

// Records the names of a new row of `files`. With `indexed`, the folders it
// names were recorded in this transaction already and are passed over; the
// ones recorded now join it.
kxlib::Status index_names(Tx& tx, std::string_view file_path, std::set<std::string, std::less<>>* indexed = nullptr);
// Forgets the names of a removed row of `files` that no other row uses.
kxlib::Status unindex_names(Tx& tx, std::string_view file_path);
// The recorded names that are `name` in another letter case ("//a/B" for "//a/b").
kxlib::Result<std::vector<std::string>> other_spellings(Tx& tx, std::string_view name);
// Fills the index from `files` (a repository made before it existed): the
// names (path_names) as the first version of the index kept them, then the
// last names (file_leaves).
kxlib::Status build_name_index(Tx& tx);
kxlib::Status build_last_name_index(Tx& tx);

}  // namespace kxs::store
