#pragma once
// Searches the archive by name and path.
#include <cstdint>
#include <string>
#include <vector>

#include "kxclib/identity.h"

namespace kxclib {

struct FindRequest {
    std::string user, host, uid, name, path;
    bool include_deleted = false;
    std::string rgx;
    std::int64_t max_number = 500;
    bool descending = false;
};
KX_RECORD(FindRequest, user, host, uid, name, path, include_deleted, rgx, max_number, descending)

struct FindItem {
    std::string path;
    bool latest_is_deleted = false;
};
KX_RECORD(FindItem, path, latest_is_deleted)

struct FindQuery {
    std::string name, path;
    bool include_deleted = false;
    std::string rgx;
    std::int64_t max_number = 500;
    bool descending = false;
};

Result<std::vector<FindItem>> find(const Identity& id, const FindQuery& query);

}  // namespace kxclib
