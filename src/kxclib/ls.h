#pragma once
// Lists files or directories under archive or client paths.
#include <string>
#include <utility>
#include <vector>

#include "kxclib/identity.h"
#include "kxproto/ls.h"

namespace kxclib {

// One reply entry: a directory text and the names listed under it.
using LsEntry = std::pair<std::string, std::vector<std::string>>;

struct LsQuery {
    std::vector<std::string> path_list;
    bool ls_dir = false;
    bool recur = false;
    bool include_deleted = false;
    std::string rgx;
};

kxlib::Result<std::vector<std::string>> ls(const Identity& id, const LsQuery& query);

// The listing shown to the caller. With recur the names of the first entry are
// already full paths and are returned alone (none when the reply is empty);
// otherwise every name is joined to its directory, and directories get a
// trailing "/".
std::vector<std::string> ls_result(const std::vector<LsEntry>& entries, bool ls_dir, bool recur);

}  // namespace kxclib
