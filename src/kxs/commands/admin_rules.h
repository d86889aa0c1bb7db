#pragma once
// Rules shared by the user, group and privilege commands.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kxs/context.h"

namespace kxs::commands {

// A `groups` text names groups separated by "," or ";"; blanks around each
// name are dropped, as are empty items and repeats. Order is kept.
std::vector<std::string> split_group_names(std::string_view text);
// Names as a `groups` text reads them back: joined by ",".
std::string join_names(const std::vector<std::string>& names);

// Refuses an empty name or one with control characters; a group name may not
// hold the separators of a `groups` text either.
kxlib::Status check_user_name(std::string_view name);
kxlib::Status check_group_name(std::string_view name);
kxlib::Status check_new_password(const Settings& settings, std::string_view password);

// Whether the caller holds Admin on "//".
kxlib::Result<bool> is_admin(store::Tx& tx, const Caller& caller);
// Run before committing an account or privilege change: refuses a change that
// would take Admin on "//" from the administrator making it.
kxlib::Status keep_own_admin(store::Tx& tx, const Caller& caller);

// The ids of the named groups, in order; fails naming the first unknown one.
kxlib::Result<std::vector<std::int64_t>> group_ids(store::Tx& tx, const std::vector<std::string>& names);

}  // namespace kxs::commands
