#pragma once
// Access levels granted to groups on archive paths: the privileges table.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kxlib/records.h"
#include "kxs/store/meta_store.h"

namespace kxs::store {

// Stored as its number.
enum class Level : int { NoAccess = 0, Access = 1, Read = 2, Edit = 3, Write = 4, Admin = 5 };
KX_ENUM_NAMES(Level, "NoAccess", "Access", "Read", "Edit", "Write", "Admin")

// A level on a path, as the most-specific-rule resolution reads it.
struct Grant {
    std::string path;  // as given: "//", "//proj/src/", "//proj/src/...", "//proj/a.c"
    Level level = Level::NoAccess;
};

struct PrivilegeRecord {
    std::int64_t id = 0;
    std::int64_t group_id = 0;
    std::string group_name;  // read only: the group's name when listed
    std::string path;
    Level level = Level::NoAccess;
    std::string comment;
    std::string created_by;
    std::string created_host;
    std::int64_t time = 0;
};
KX_RECORD(PrivilegeRecord, id, group_id, group_name, path, level, comment, created_by, created_host, time)

kxlib::Result<std::optional<PrivilegeRecord>> find_privilege(Tx& tx, std::int64_t id);
// Every privilege, by id.
kxlib::Result<std::vector<PrivilegeRecord>> list_privileges(Tx& tx);
// Adds the privilege (its id and group name are ignored); returns its id.
kxlib::Result<std::int64_t> add_privilege(Tx& tx, const PrivilegeRecord& privilege);
// Sets the group, path, level and comment of the privilege with its id.
kxlib::Status update_privilege(Tx& tx, const PrivilegeRecord& privilege);
kxlib::Status delete_privilege(Tx& tx, std::int64_t id);
// The id of the group's privilege on exactly this path, other than `except_id`.
kxlib::Result<std::optional<std::int64_t>> privilege_on_path(Tx& tx, std::int64_t group_id, const std::string& path,
                                                             std::int64_t except_id);
// What the group is granted.
kxlib::Result<std::vector<Grant>> group_grants(Tx& tx, std::int64_t group_id);

}  // namespace kxs::store
