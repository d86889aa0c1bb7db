/*
 * Turns each short key of a fixed table into a full path for the client's local files and folders.
 * The key's text before its first underscore picks the base folder. "c" keys go to the per-user
 * configuration folder, which is created in private mode, and get a ".db" suffix. "f" keys sit
 * beside the executable under their bare name, and any folder among them is created. Any other key
 * goes beside the executable with ".db" added.
 */
#include "kxlib/layout.h"

#include <array>
#include <utility>

#include "kxlib/platform/platform.h"

namespace kxlib {

namespace {

struct PathKey {
    std::string_view key;
    std::string_view name;
};

// Keys are unique and matched exactly by a linear scan, so the order of entries affects only the
// time taken to find a key.
constexpr std::array<PathKey, 37> path_keys{{
    {"c_cert", "cert"},
    {"c_preference", "preference"},
    {"c_path_expand", "path_expand"},
    {"c_login_ticket", "login_ticket"},
    {"c_login_history", "login_history"},
    {"c_version_status", "version_status"},
    {"f_config", "kxs.cfg"},
    {"f_log_dir", "log"},
    {"f_ssl_dir", "ssl"},
    {"s_change", "change"},
    {"s_change_desc", "change_desc"},
    {"s_change_host", "change_host"},
    {"s_change_status", "change_status"},
    {"s_change_time", "change_time"},
    {"s_color", "color"},
    {"s_edit", "edit"},
    {"s_edit_op", "edit_op"},
    {"s_edit_src", "edit_src"},
    {"s_erasing", "erasing"},
    {"s_file", "file"},
    {"s_file_change", "file_change"},
    {"s_file_op", "file_op"},
    {"s_file_size", "file_size"},
    {"s_file_src", "file_src"},
    {"s_group", "group"},
    {"s_hash", "hash"},
    {"s_host", "host"},
    {"s_local", "local"},
    {"s_lock", "lock"},
    {"s_login", "login"},
    {"s_mac", "mac"},
    {"s_pending_writing", "pending_writing"},
    {"s_privilege", "privilege"},
    {"s_shelve", "shelve"},
    {"s_ssl_group", "ssl_group"},
    {"s_user", "user"},
    {"s_workspace", "workspace"},
}};

const PathKey* find_key(std::string_view key) {
    for (const auto& entry : path_keys)
        if (entry.key == key) return &entry;
    return nullptr;
}

// A folder whose metadata cannot be read counts as missing and is created.
Result<void> ensure_dir(const std::string& path, bool private_mode) {
    // Any path whose metadata can be read is left alone, whether it is a folder or not.
    if (platform::file_info(path)) return {};
    if (auto made = platform::create_dirs(path, private_mode); !made)
        return fail(std::move(made.error()));
    return {};
}

}  // namespace

Result<std::string> config_path(std::string_view key) {
    const PathKey* entry = find_key(key);
    if (!entry) return fail("unknown path for " + std::string(key));
    const std::string name(entry->name);
    // The prefix is the text before the first underscore, e.g. "c_login_ticket" gives "c". Every
    // key in the table has an underscore, so a key that passed find_key always yields a short
    // prefix.
    const std::string_view prefix = key.substr(0, key.find('_'));

    if (prefix == "c") {
        auto dir = platform::config_dir();
        if (!dir) return fail("failed to get config dir");
        // The configuration folder is created in private mode, unlike the folders made beside the
        // executable, before "cert" becomes the path "<config dir>/cert.db".
        if (auto made = ensure_dir(*dir, true); !made) return std::unexpected(std::move(made.error()));
        return platform::join(*dir, name + ".db");
    }

    auto exe = platform::exe_dir();
    if (!exe) return fail(std::move(exe.error()));
    if (prefix == "f") {
        std::string path = platform::join(*exe, name);
        // The configuration file is a file rather than a folder, so its path is returned without
        // creating anything.
        if (name == "kxs.cfg") return path;
        // "f_log_dir" gives "<exe dir>/log", which is created when missing.
        if (auto made = ensure_dir(path, false); !made) return std::unexpected(std::move(made.error()));
        return path;
    }
    // Every "s_" key, e.g. "s_workspace", becomes "<exe dir>/workspace.db". Nothing is created for
    // these keys.
    return platform::join(*exe, name + ".db");
}

}  // namespace kxlib
