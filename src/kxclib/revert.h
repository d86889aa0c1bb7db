#pragma once
// revert: the server takes files out of their pending lists, and the client
// makes the local copies of files that were open for edit read-only again.
// The local content is left as it is.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kxclib/identity.h"
#include "kxproto/revert.h"

namespace kxclib {

// (archive path, the operation the file was open for) in the server's order.
using RevertedFile = std::pair<std::string, std::optional<std::string>>;

struct RevertQuery {
    std::vector<std::string> path_list;
    std::vector<std::int64_t> pending_list;
    std::string rgx;
    // Revert only the files of pending_list that are open for edit and whose
    // local copy has the archived size and object digest.
    bool unchanged = false;
};

kxlib::Result<std::vector<RevertedFile>> revert(const Identity& id, const RevertQuery& query);

}  // namespace kxclib
