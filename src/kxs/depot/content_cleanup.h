#pragma once
// Contents that nothing refers to any more: their rows go inside the command's
// transaction, their files after it commits.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kxs/context.h"

namespace kxs::depot {

struct DroppedContents {
    std::vector<std::string> digests;
    std::string note;  // names them in the content store until they are removed
};

// Of the digests, those no revision and no shelved file refers to any more;
// their `blobs` rows are deleted in the transaction, and a note naming them is
// on disk before it commits: should the process die before their removal, the
// next start-up removes them.
kxlib::Result<DroppedContents> drop_unreferenced(store::Tx& tx, store::BlobStore& blobs,
                                                 const std::set<std::string>& digests);

// Removes the stored contents of dropped digests, once the dropping
// transaction has committed. Each removal runs under the write lock and only
// while no row names the digest again and no upload in flight has named it,
// so a submit that stores the same content meanwhile never loses it. The note
// goes once each content is removed or referred to again.
void remove_contents(Context& ctx, const DroppedContents& dropped, std::string_view command);

}  // namespace kxs::depot
