#pragma once
// The request record and the path resolution shared by the shelve commands.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kxclib/identity.h"
#include "kxproto/shelve_paths.h"
#include "kxlib/mapping.h"

namespace kxclib {

// Reads the host name and fills the identity fields of the request.
kxlib::Result<kxproto::ShelveRequest> make_shelve_request(const Identity& id, std::vector<std::string> arc_list,
                                                          const std::string& rgx, std::int64_t pending,
                                                          std::vector<std::int64_t> pending_list);

// (archive path, client path)
using PathPair = std::pair<std::string, std::string>;

// Translates each caller path (archive paths to the client side, client paths
// to the archive side); untranslatable paths are logged and dropped, and a
// pair is kept only the first time it occurs.
std::vector<PathPair> resolve_shelve_paths(const std::vector<std::string>& paths, const kxlib::MappingTable& table);

// The archive paths of the pairs, each directory (archive path ending in "/")
// replaced by the mapped regular files below its client path, at any depth;
// each archive path is kept only the first time it occurs.
std::vector<std::string> expand_shelve_dirs(const std::vector<PathPair>& pairs, const kxlib::MappingTable& table);

}  // namespace kxclib
