#pragma once
// Permission checks shared by the command handlers.
#include <string_view>

#include "kxs/context.h"
#include "kxs/permissions.h"

namespace kxs::commands {

// Fails unless the caller holds at least `needed` on the archive path.
kxlib::Status require_level(store::Tx& tx, const Caller& caller, std::string_view path, store::Level needed);
// Admin on "//": what administering users, groups and privileges takes.
kxlib::Status require_admin(store::Tx& tx, const Caller& caller);

}  // namespace kxs::commands
