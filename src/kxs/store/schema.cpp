#include "kxs/store/schema.h"

#include <array>

#include "kxs/store/name_index.h"

namespace kxs {

using kxlib::Status;
namespace {

// Every folder and file name of the depot (see store/name_index.h), added in version 2.
constexpr std::string_view names_table = "CREATE TABLE path_names (path TEXT PRIMARY KEY, upcased TEXT NOT NULL)";
constexpr std::string_view names_index = "CREATE INDEX path_names_by_upcased ON path_names(upcased)";

// Times are milliseconds since the Unix epoch. Names compare byte-exact.
constexpr std::array<std::string_view, 24> statements{
    "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)",

    // ---- accounts and rights ----
    "CREATE TABLE users ("
    " id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, fullname TEXT NOT NULL DEFAULT '',"
    " email TEXT NOT NULL DEFAULT '', description TEXT NOT NULL DEFAULT '',"
    " password_hash TEXT NOT NULL, super_user INTEGER NOT NULL DEFAULT 0,"
    " failed_logins INTEGER NOT NULL DEFAULT 0, locked INTEGER NOT NULL DEFAULT 0,"
    " created_by TEXT NOT NULL DEFAULT '', created_host TEXT NOT NULL DEFAULT '', time BIGINT NOT NULL)",
    // A ticket is kept only as its SHA-256 digest.
    "CREATE TABLE tickets ("
    " digest TEXT PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,"
    " host TEXT NOT NULL, created BIGINT NOT NULL, last_used BIGINT NOT NULL)",
    "CREATE TABLE groups_ ("
    " id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, email TEXT NOT NULL DEFAULT '',"
    " description TEXT NOT NULL DEFAULT '', created_by TEXT NOT NULL DEFAULT '',"
    " created_host TEXT NOT NULL DEFAULT '', time BIGINT NOT NULL)",
    "CREATE TABLE user_groups ("
    " user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,"
    " group_id INTEGER NOT NULL REFERENCES groups_(id) ON DELETE CASCADE, PRIMARY KEY (user_id, group_id))",
    // A group may belong to other groups; it inherits their privileges.
    "CREATE TABLE group_parents ("
    " group_id INTEGER NOT NULL REFERENCES groups_(id) ON DELETE CASCADE,"
    " parent_id INTEGER NOT NULL REFERENCES groups_(id) ON DELETE CASCADE, PRIMARY KEY (group_id, parent_id))",
    // level: 0 NoAccess, 1 Access, 2 Read, 3 Edit, 4 Write, 5 Admin.
    "CREATE TABLE privileges ("
    " id INTEGER PRIMARY KEY, group_id INTEGER NOT NULL REFERENCES groups_(id) ON DELETE CASCADE,"
    " path TEXT NOT NULL, level INTEGER NOT NULL, comment TEXT NOT NULL DEFAULT '',"
    " created_by TEXT NOT NULL DEFAULT '', created_host TEXT NOT NULL DEFAULT '', time BIGINT NOT NULL)",
    "CREATE TABLE workspaces ("
    " id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, root TEXT NOT NULL, mapping TEXT NOT NULL,"
    " description TEXT NOT NULL DEFAULT '', lock INTEGER NOT NULL DEFAULT 0,"
    " owner_id INTEGER NOT NULL REFERENCES users(id), host TEXT NOT NULL DEFAULT '', time BIGINT NOT NULL)",

    // ---- the depot ----
    // One row per archive path ever opened or submitted; head_rev 0 until the first submit.
    "CREATE TABLE files ("
    " id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE, head_rev INTEGER NOT NULL DEFAULT 0)",
    // Changes and pending lists share one number sequence. status: 0 pending, 1 submitted.
    // A number is never issued twice, not even after its pending list was deleted.
    "CREATE TABLE changes ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT, status INTEGER NOT NULL DEFAULT 0, description TEXT NOT NULL DEFAULT '',"
    " user_id INTEGER NOT NULL REFERENCES users(id), workspace_id INTEGER REFERENCES workspaces(id) ON DELETE SET NULL,"
    " workspace_name TEXT NOT NULL DEFAULT '', host TEXT NOT NULL DEFAULT '', time BIGINT NOT NULL,"
    " submit_time BIGINT)",
    // Contents by object digest, stored as the client's zstd stream.
    "CREATE TABLE blobs ("
    " digest TEXT PRIMARY KEY, size BIGINT NOT NULL, stored_size BIGINT NOT NULL, time BIGINT NOT NULL)",
    // action: 'add', 'edit' or 'delete'. digest is NULL for deletions.
    "CREATE TABLE revisions ("
    " file_id INTEGER NOT NULL REFERENCES files(id), rev INTEGER NOT NULL,"
    " change_id INTEGER NOT NULL REFERENCES changes(id), action TEXT NOT NULL,"
    " digest TEXT REFERENCES blobs(digest), size BIGINT NOT NULL DEFAULT 0, time BIGINT NOT NULL,"
    " user_id INTEGER NOT NULL REFERENCES users(id), PRIMARY KEY (file_id, rev))",
    "CREATE INDEX revisions_by_change ON revisions(change_id)",
    "CREATE TABLE opened ("
    " workspace_id INTEGER NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,"
    " file_id INTEGER NOT NULL REFERENCES files(id), change_id INTEGER NOT NULL REFERENCES changes(id),"
    " action TEXT NOT NULL, user_id INTEGER NOT NULL REFERENCES users(id), host TEXT NOT NULL DEFAULT '',"
    " base_rev INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (workspace_id, file_id))",
    "CREATE INDEX opened_by_change ON opened(change_id)",
    "CREATE INDEX opened_by_file ON opened(file_id)",
    // The pending list that pending number -1 means, per user and workspace.
    "CREATE TABLE default_pending ("
    " user_id INTEGER NOT NULL REFERENCES users(id), workspace_id INTEGER NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,"
    " change_id INTEGER NOT NULL REFERENCES changes(id), PRIMARY KEY (user_id, workspace_id))",
    "CREATE TABLE locks ("
    " file_id INTEGER PRIMARY KEY REFERENCES files(id), workspace_id INTEGER NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,"
    " user_id INTEGER NOT NULL REFERENCES users(id), change_id INTEGER NOT NULL REFERENCES changes(id),"
    " host TEXT NOT NULL DEFAULT '')",
    // What each workspace holds: the revision synced and the local modification time reported after placing it.
    "CREATE TABLE have ("
    " workspace_id INTEGER NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,"
    " file_id INTEGER NOT NULL REFERENCES files(id), rev INTEGER NOT NULL, mod_time BIGINT NOT NULL DEFAULT 0,"
    " PRIMARY KEY (workspace_id, file_id))",
    // Shelved files of a pending list.
    "CREATE TABLE shelved ("
    " change_id INTEGER NOT NULL REFERENCES changes(id), file_id INTEGER NOT NULL REFERENCES files(id),"
    " action TEXT NOT NULL, digest TEXT REFERENCES blobs(digest), size BIGINT NOT NULL DEFAULT 0,"
    " time BIGINT NOT NULL, PRIMARY KEY (change_id, file_id))",
    "CREATE INDEX shelved_by_file ON shelved(file_id)",
    "CREATE INDEX changes_by_user ON changes(user_id)",
    names_table,
    names_index,
};

}  // namespace

std::span<const std::string_view> schema_statements() { return statements; }

Status upgrade_schema(Tx& tx, std::int64_t from) {
    if (from < 2) {
        KX_CHECK(tx.exec(names_table));
        KX_CHECK(tx.exec(names_index));
        KX_CHECK(build_name_index(tx));
    }
    return tx.exec("UPDATE meta SET value = ? WHERE key = 'schema_version'", {std::to_string(schema_version)});
}

}  // namespace kxs
