#pragma once
// The records of the workspace exchange (the workspace record itself,
// WorkspaceItem, lives with the mapping code in kxlib/mapping.h).
#include <cstdint>
#include <string>

#include "kxlib/records.h"
#include "kxproto/shared_records.h"

namespace kxproto {

// The request of the workspace fetch and of the workspace commands.
struct WorkspaceRequest {
    Header header;
    std::string name, new_name, root, mapping, desc;
    std::int64_t lock = 0;
    std::int64_t max_number = 500;
    std::int64_t offset = 0;
    bool descending = false;
};
KX_RECORD(WorkspaceRequest, header, name, new_name, root, mapping, desc, lock, max_number, offset, descending)

}  // namespace kxproto
