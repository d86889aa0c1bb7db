#pragma once
// The records of the delete exchange.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kxlib/records.h"
#include "kxproto/shared_records.h"
#include "kxproto/edit.h"

namespace kxproto {

struct DeleteItem {
    std::string arc_file;
    std::optional<std::string> client_file;
    std::optional<std::int64_t> mod_time;  // as reported after the last sync, in ms
};
KX_RECORD(DeleteItem, arc_file, client_file, mod_time)

struct DeleteInfo {
    std::int64_t pending = 0;
    std::vector<DeleteItem> delete_item_list;
};
KX_RECORD(DeleteInfo, pending, delete_item_list)

}  // namespace kxproto
