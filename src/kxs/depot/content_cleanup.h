#pragma once
// Contents that nothing refers to any more: their rows go inside the command's
// transaction, their files after it commits.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kxs/context.h"

namespace kxs::depot {

// Of the digests, those no revision and no shelved file refers to any more;
// their `blobs` rows are deleted in the transaction.
kxlib::Result<std::vector<std::string>> drop_unreferenced(store::Tx& tx, const std::set<std::string>& digests);

// Removes the stored contents of dropped digests, once the dropping
// transaction has committed. Each removal runs under the write lock and only
// while no row names the digest again and no upload in flight has named it,
// so a submit that stores the same content meanwhile never loses it.
void remove_contents(Context& ctx, const std::vector<std::string>& digests, std::string_view command);

}  // namespace kxs::depot
