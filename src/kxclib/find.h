#pragma once
// Searches the archive by name and path.
#include <cstdint>
#include <string>
#include <vector>

#include "kxclib/identity.h"
#include "kxproto/find.h"

namespace kxclib {

struct FindQuery {
    std::string name, path;
    bool include_deleted = false;
    std::string rgx;
    std::int64_t max_number = 500;
    bool descending = false;
};

kxlib::Result<std::vector<kxproto::FindItem>> find(const Identity& id, const FindQuery& query);

}  // namespace kxclib
