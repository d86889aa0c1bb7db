/*
 * Turns access grants into a level for a path. Level names convert both ways through a table
 * indexed by the Level's value, matched without regard to case. A grant's path, with any trailing
 * "..." and slashes cut, covers itself and everything under it. resolve_level picks the deepest
 * covering grant, then the highest level. load_rights gathers grants from the user's groups and
 * all groups above them, and level_on applies them unless the user is a super user.
 */
#include "kxs/permissions.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <set>

#include "kxs/store/groups.h"
#include "kxs/store/identity.h"

namespace kxs {
namespace {

// Indexed by the Level's numeric value, which both parse_level and level_name rely on.
constexpr auto names = kx_enum_names(static_cast<const store::Level*>(nullptr));

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::optional<store::Level> parse_level(std::string_view name) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (equal_ignoring_case(name, names[i])) return static_cast<store::Level>(i);
    // The spelling "NoAcess" is also accepted as NoAccess.
    if (equal_ignoring_case(name, "NoAcess")) return store::Level::NoAccess;
    return std::nullopt;
}

std::string_view level_name(store::Level level) { return names[static_cast<std::size_t>(level)]; }

std::string_view grant_target(std::string_view grant_path) {
    // "//a/b/..." becomes "//a/b", and "//a/" becomes "//a". "//..." becomes "//" because slashes
    // stop being cut at two characters.
    if (grant_path.ends_with("...")) grant_path.remove_suffix(3);
    while (grant_path.size() > 2 && grant_path.ends_with('/')) grant_path.remove_suffix(1);
    return grant_path;
}

bool grant_covers(std::string_view grant_path, std::string_view path) {
    std::string_view target = grant_target(grant_path);
    // A target outside "//" covers nothing.
    if (!target.starts_with("//") || !path.starts_with(target)) return false;
    if (path.size() == target.size() || target == "//") return true;
    // The next character must be a separator, so target "//a/b" covers "//a/b/c" but not "//a/bc".
    return path[target.size()] == '/';
}

store::Level resolve_level(const std::vector<store::Grant>& grants, std::string_view path) {
    // The targets covering one path all lie on its way from "//", so the
    // longer target is the deeper folder (or the file itself).
    std::size_t best_depth = 0;
    std::optional<store::Level> best;
    for (const store::Grant& g : grants) {
        if (!grant_covers(g.path, path)) continue;
        std::size_t depth = grant_target(g.path).size();
        // Ties at equal depth go to the higher Level in enum order. Write on "//..." and Read on
        // "//a/..." give Read for "//a/x" (depth 3 beats 2), so a deeper grant can also lower the
        // level.
        if (!best || depth > best_depth || (depth == best_depth && g.level > *best)) {
            best = g.level;
            best_depth = depth;
        }
    }
    return best.value_or(store::Level::NoAccess);
}

store::Level Rights::level_on(std::string_view path) const {
    // A super user gets Admin on every path, whatever the grants.
    if (super_user) return store::Level::Admin;
    return resolve_level(grants, path);
}

kxlib::Result<Rights> load_rights(store::Tx& tx, std::int64_t user_id) {
    Rights rights;
    auto user = KX_TRY(store::find_user_by_id(tx, user_id));
    // An unknown user id gives empty Rights: not a super user and no grants, so NoAccess
    // everywhere.
    if (!user) return rights;
    rights.super_user = user->super_user;
    // The user's groups and, transitively, the groups they belong to.
    std::set<std::int64_t> seen;
    std::vector<std::int64_t> frontier;
    for (std::int64_t g : KX_TRY(store::user_group_ids(tx, user_id)))
        if (seen.insert(g).second) frontier.push_back(g);
    while (!frontier.empty()) {
        std::int64_t g = frontier.back();
        frontier.pop_back();
        // seen keeps each group once, so a cycle of parent groups still ends and no group's grants
        // are added twice.
        for (std::int64_t parent : KX_TRY(store::parent_group_ids(tx, g)))
            if (seen.insert(parent).second) frontier.push_back(parent);
    }
    for (std::int64_t g : seen)
        for (store::Grant& grant : KX_TRY(store::group_grants(tx, g))) rights.grants.push_back(std::move(grant));
    return rights;
}

}  // namespace kxs
