#pragma once
// The stored versions of one file.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kxclib/identity.h"
#include "kxproto/history.h"

namespace kxclib {

struct HistoryQuery {
    std::string file;
    std::int64_t max_number = 500;
    std::int64_t offset = 0;
    bool descending = false;
};

// An archive path ("//...") is asked for as given; any other path is first
// translated through the workspace mapping.
kxlib::Result<kxproto::HistoryInfo> history(const Identity& id, const HistoryQuery& query);

}  // namespace kxclib
