#pragma once
// Access levels granted to groups on archive folders and files. A privilege
// path names a folder or a file: "//a/...", "//a/" and "//a" all name //a and
// cover //a and everything below it. A user's level on a path comes from the
// most specific covering privilege among the user's groups: the one naming
// the deepest folder or the file itself, whatever the spelling; privileges
// naming the same folder tie, and a tie goes to the higher level. A path no
// privilege covers is NoAccess. Every command decides through Rights::level_on.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kxlib/error.h"
#include "kxs/store/privileges.h"

namespace kxs {

// Case-insensitive; "NoAcess" is taken for NoAccess.
std::optional<store::Level> parse_level(std::string_view name);
std::string_view level_name(store::Level level);

// The folder or file a privilege path names, without "..." or a trailing "/"
// ("//" for the whole depot).
std::string_view grant_target(std::string_view grant_path);
// Whether a privilege path covers the archive path: its target or anything
// below it ("//proj" covers "//proj" and "//proj/a", not "//project").
bool grant_covers(std::string_view grant_path, std::string_view path);
store::Level resolve_level(const std::vector<store::Grant>& grants, std::string_view path);

// What a user may do: every grant of the user's groups (and their parent groups).
struct Rights {
    bool super_user = false;
    std::vector<store::Grant> grants;
    store::Level level_on(std::string_view path) const;
    // Below Access a path does not exist for the user: every reply about it
    // is the reply for a path that is not in the depot.
    bool sees(std::string_view path) const { return level_on(path) >= store::Level::Access; }
};
kxlib::Result<Rights> load_rights(store::Tx& tx, std::int64_t user_id);

}  // namespace kxs
