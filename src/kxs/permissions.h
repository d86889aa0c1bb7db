#pragma once
// Access levels granted to groups on archive path prefixes. A user's level on
// a path comes from the most specific (longest) matching privilege path among
// the user's groups, ties going to the higher level; no match is NoAccess.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kxlib/error.h"

namespace kxs {

class Tx;

enum class Level : int { NoAccess = 0, Access = 1, Read = 2, Edit = 3, Write = 4, Admin = 5 };

// Case-insensitive; "NoAcess" is taken for NoAccess.
std::optional<Level> parse_level(std::string_view name);
std::string_view level_name(Level level);

struct Grant {
    std::string path;  // an archive path prefix, such as "//" or "//proj/src/"
    Level level = Level::NoAccess;
};

// Whether a privilege path covers the archive path: equal, or a prefix ending
// at a "/" boundary ("//proj" covers "//proj/a" but not "//project").
bool grant_covers(std::string_view grant_path, std::string_view path);
Level resolve_level(const std::vector<Grant>& grants, std::string_view path);

// What a user may do: every grant of the user's groups (and their parent groups).
struct Rights {
    bool super_user = false;
    std::vector<Grant> grants;
    Level level_on(std::string_view path) const;
};
kxlib::Result<Rights> load_rights(Tx& tx, std::int64_t user_id);

}  // namespace kxs
