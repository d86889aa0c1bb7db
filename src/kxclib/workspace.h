#pragma once
// Workspace administration: add, delete, edit, query and list the server-side
// workspace records.
#include <cstdint>
#include <string>
#include <vector>

#include "kxclib/identity.h"
#include "kxlib/mapping.h"
#include "kxproto/workspace.h"

namespace kxclib {

// The settable fields of a workspace. workspace_edit sends "" and a lock of -1
// for the settings it leaves unchanged.
struct WorkspaceFields {
    std::string root, mapping, desc;
    std::int64_t lock = 0;
};

// The request as sent: the header, name and new_name normalised; root
// normalised and without trailing "/"; mapping and desc kept as given.
kxproto::WorkspaceRequest normalized(kxproto::WorkspaceRequest request);

struct WorkspaceListQuery {
    std::int64_t max_number = 500;
    std::int64_t offset = 0;
    bool descending = false;
};

kxlib::Result<std::string> workspace_add(const Identity& id, const std::string& name, const WorkspaceFields& fields);
kxlib::Result<std::string> workspace_edit(const Identity& id, const std::string& name, const std::string& new_name,
                                          const WorkspaceFields& fields);
kxlib::Result<std::string> workspace_delete(const Identity& id, const std::string& name);
kxlib::Result<kxlib::WorkspaceItem> workspace_query(const Identity& id, const std::string& name);
kxlib::Result<std::vector<kxlib::WorkspaceItem>> workspace_list(const Identity& id, const WorkspaceListQuery& query);

}  // namespace kxclib
