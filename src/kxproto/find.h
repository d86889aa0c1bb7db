/*
 * Declares the find command's request record and FindItem, one result record per path with its
 * latest_is_deleted flag.
 */
#pragma once
// The records of the find exchange.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kxlib/records.h"
#include "kxproto/shared_records.h"

namespace kxproto {

struct FindRequest {
    Header header;
    std::string name, path;
    bool include_deleted = false;
    std::string rgx;
    // Holds 500 unless it is set, the same as max_number in HistoryRequest and ChangeRequest.
    std::int64_t max_number = 500;
    bool descending = false;
};
KX_RECORD(FindRequest, header, name, path, include_deleted, rgx, max_number, descending)

struct FindItem {
    std::string path;
    bool latest_is_deleted = false;
};
KX_RECORD(FindItem, path, latest_is_deleted)

}  // namespace kxproto
