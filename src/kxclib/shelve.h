#pragma once
// The shelf of a pending list: shelve_add uploads files into it, shelve_query
// lists it, shelve_delete removes files from it (shelve_get: shelve_get.h).
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kxclib/identity.h"
#include "kxclib/progress.h"

namespace kxclib {

// The server's final list of shelved files.
kxlib::Result<std::vector<std::string>> shelve_add(const Identity& id, std::int64_t pending,
                                                   const std::vector<std::string>& path_list, const std::string& rgx,
                                                   Watcher* watcher = nullptr);

// (pending list number, its shelved files), paired with pending_list up to
// the shorter of it and the reply.
using ShelvedFiles = std::pair<std::int64_t, std::vector<std::string>>;
kxlib::Result<std::vector<ShelvedFiles>> shelve_query(const Identity& id,
                                                      const std::vector<std::int64_t>& pending_list,
                                                      const std::string& rgx);

// The server's reply list.
kxlib::Result<std::vector<std::string>> shelve_delete(const Identity& id, std::int64_t pending,
                                                      const std::vector<std::string>& path_list,
                                                      const std::string& rgx);

}  // namespace kxclib
