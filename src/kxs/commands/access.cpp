/*
 * Permission gates for command handlers. Each check loads the caller's rights from the given
 * transaction, and a level below the one needed fails with a Denied error naming the user, the
 * level and the path.
 */
#include "kxs/commands/access.h"

namespace kxs::commands {

using kxlib::Status;

Status require_level(store::Tx& tx, const Caller& caller, std::string_view path, store::Level needed) {
    Rights rights = KX_TRY(load_rights(tx, caller.id));
    // Levels compare by their order, so a higher level also satisfies the need.
    if (rights.level_on(path) >= needed) return {};
    return kxlib::fail("permission denied: user " + caller.name + " needs " + std::string(level_name(needed)) +
                           " on " + std::string(path) + ".",
                       kxlib::ErrorKind::Denied);
}

Status require_admin(store::Tx& tx, const Caller& caller) {
    return require_level(tx, caller, "//", store::Level::Admin);
}

}  // namespace kxs::commands
