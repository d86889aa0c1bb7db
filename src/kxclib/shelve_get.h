#pragma once
// shelve_get: copies shelved files of a pending list into the workspace. The
// calling thread receives each content into a temporary file beside its
// destination while a placer thread moves finished files into place.
#include <cstdint>
#include <string>
#include <vector>

#include "kxclib/identity.h"
#include "kxclib/progress.h"

namespace kxclib {

struct PlacedFile {
    std::string arc;
    std::string local;
};

// The placed files in placement order.
kxlib::Result<std::vector<PlacedFile>> shelve_get(const Identity& id, std::int64_t pending,
                                                  const std::vector<std::string>& path_list, const std::string& rgx,
                                                  bool shelve_override, Watcher* watcher = nullptr);

}  // namespace kxclib
