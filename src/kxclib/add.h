#pragma once
// add: opens new local files for addition. Directories (paths ending in "/")
// are walked through the workspace mapping; every file is resolved to its
// (archive path, client path) pair before the server is told anything.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kxclib/identity.h"
#include "kxproto/add.h"
#include "kxlib/mapping.h"

namespace kxclib {

using PathPair = std::pair<std::string, std::string>;  // (archive path, client path)

// The pairs of every entry of path_list, in order, duplicates kept; a file
// path that does not resolve is logged as not mapped.
std::vector<PathPair> collect_add_pairs(const std::vector<std::string>& path_list, const kxlib::MappingTable& table);

kxlib::Result<kxproto::AddInfo> add(const Identity& id, const std::vector<std::string>& path_list,
                                    const std::string& rgx, std::int64_t pending);

}  // namespace kxclib
