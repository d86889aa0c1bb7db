/*
 * Helpers for the user, group and privilege commands: parsing and joining group-name lists,
 * checking names and new passwords, and admin checks built on load_rights. check_group_name keeps
 * "," and ";" out of group names, so a list join_names writes splits back into the same names.
 * keep_own_admin reads rights through the open transaction, so run before commit it sees the
 * change being made.
 */
#include "kxs/commands/admin_rules.h"

#include <algorithm>

#include "kxs/commands/access.h"
#include "kxs/store/groups.h"

namespace kxs::commands {

using kxlib::Result;
using kxlib::Status;
namespace {

// Only space and tab count as blanks; other whitespace stays part of a name.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

bool has_control(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        // Bytes below 0x20 and DEL are refused; bytes of 0x80 and above, as in UTF-8 text, are
        // allowed.
        return u < 0x20 || u == 0x7f;
    });
}

}  // namespace

std::vector<std::string> split_group_names(std::string_view text) {
    std::vector<std::string> names;
    std::size_t start = 0;
    // The loop also runs when start equals the size, to take the last item. E.g. "a, b;;a" gives
    // the items "a", " b", "" and "a", and returns a,b. An empty text returns nothing.
    while (start <= text.size()) {
        std::size_t end = text.find_first_of(",;", start);
        if (end == std::string_view::npos) end = text.size();
        std::string name(trim_blanks(text.substr(start, end - start)));
        // Repeats are found by linear search, and the first occurrence keeps its place.
        if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(std::move(name));
        start = end + 1;
    }
    return names;
}

std::string join_names(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) {
        if (!out.empty()) out += ',';
        out += n;
    }
    return out;
}

Status check_user_name(std::string_view name) {
    if (name.empty()) return kxlib::fail("the user name is empty.");
    if (has_control(name)) return kxlib::fail("the user name holds control characters.");
    return {};
}

Status check_group_name(std::string_view name) {
    if (name.empty()) return kxlib::fail("the group name is empty.");
    if (has_control(name)) return kxlib::fail("the group name holds control characters.");
    if (name.find_first_of(",;") != std::string_view::npos)
        return kxlib::fail("the group name " + std::string(name) + " holds \",\" or \";\", which separate group names.");
    return {};
}

Status check_new_password(const Settings& settings, std::string_view password) {
    // Characters, not bytes: UTF-8 continuation bytes do not count.
    auto characters = std::count_if(password.begin(), password.end(),
                                    [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
    if (characters < settings.password_min_length)
        return kxlib::fail("the password is too short: it needs at least " +
                           std::to_string(settings.password_min_length) + " characters.");
    return {};
}

Result<bool> is_admin(store::Tx& tx, const Caller& caller) {
    Rights rights = KX_TRY(load_rights(tx, caller.id));
    return rights.level_on("//") >= store::Level::Admin;
}

Status keep_own_admin(store::Tx& tx, const Caller& caller) {
    // Rights are read through tx, so the change must already be applied there for the check to
    // judge it.
    if (KX_TRY(is_admin(tx, caller))) return {};
    return kxlib::fail("refused: the change would take Admin on // from user " + caller.name +
                       ", who makes it; let another administrator make it.");
}

Result<std::vector<std::int64_t>> group_ids(store::Tx& tx, const std::vector<std::string>& names) {
    std::vector<std::int64_t> ids;
    for (const std::string& name : names) {
        auto group = KX_TRY(store::find_group(tx, name));
        // The first unknown name fails the whole lookup, and the ids found before it are not
        // returned.
        if (!group) return kxlib::fail("group " + name + " does not exist.", kxlib::ErrorKind::NotFound);
        ids.push_back(group->id);
    }
    return ids;
}

}  // namespace kxs::commands
