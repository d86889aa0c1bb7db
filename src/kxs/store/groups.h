#pragma once
// Groups, the users in them and the groups they belong to: the groups_,
// user_groups and group_parents tables.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kxlib/records.h"
#include "kxs/store/meta_store.h"

namespace kxs::store {

struct GroupRecord {
    std::int64_t id = 0;
    std::string name;
    std::string email;
    std::string description;
    std::string created_by;
    std::string created_host;
    std::int64_t time = 0;
};
KX_RECORD(GroupRecord, id, name, email, description, created_by, created_host, time)

kxlib::Result<std::optional<GroupRecord>> find_group(Tx& tx, const std::string& name);
// Every group, by name.
kxlib::Result<std::vector<GroupRecord>> list_groups(Tx& tx);
// Adds the group (its id is ignored); returns its id.
kxlib::Result<std::int64_t> add_group(Tx& tx, const GroupRecord& group);
// Deletes the group with its memberships, its links to and from other groups
// and its privileges.
kxlib::Status delete_group(Tx& tx, std::int64_t id);

// What an edit sets; an absent member stays as it is.
struct GroupChanges {
    std::optional<std::string> email;
    std::optional<std::string> description;
};
kxlib::Status update_group(Tx& tx, std::int64_t id, const GroupChanges& changes);

// ---- memberships ----
// The names of the groups a user is in, by name.
kxlib::Result<std::vector<std::string>> user_group_names(Tx& tx, std::int64_t user_id);
kxlib::Result<std::vector<std::int64_t>> user_group_ids(Tx& tx, std::int64_t user_id);
kxlib::Status set_user_groups(Tx& tx, std::int64_t user_id, const std::vector<std::int64_t>& group_ids);

// ---- groups in groups ----
// The names of the groups a group belongs to, by name.
kxlib::Result<std::vector<std::string>> parent_group_names(Tx& tx, std::int64_t group_id);
// The groups a group belongs to directly.
kxlib::Result<std::vector<std::int64_t>> parent_group_ids(Tx& tx, std::int64_t group_id);
// The groups that belong to a group directly.
kxlib::Result<std::vector<std::int64_t>> member_group_ids(Tx& tx, std::int64_t group_id);
kxlib::Status set_parent_groups(Tx& tx, std::int64_t group_id, const std::vector<std::int64_t>& parent_ids);

}  // namespace kxs::store
