#include "kxs/store/migrations.h"

#include "kxs/store/name_index.h"

namespace kxs::store {

using kxlib::Status;
namespace {

// A step, once released, never changes: repositories were made with it.
// Statements are portable SQL (BIGINT for times, no backend PRAGMAs), so that
// every backend runs the same numbered list.

// ---- version 1: the tables of the first release ----
// Times are milliseconds since the Unix epoch. Names compare byte-exact.
constexpr std::string_view base_tables[] = {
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
};

Status create_base_tables(Tx& tx) {
    for (std::string_view statement : base_tables) KX_CHECK(tx.exec(statement));
    return {};
}

// ---- version 2: every folder and file name of the depot (see name_index.h) ----
Status add_name_index(Tx& tx) {
    KX_CHECK(tx.exec("CREATE TABLE path_names (path TEXT PRIMARY KEY, upcased TEXT NOT NULL)"));
    KX_CHECK(tx.exec("CREATE INDEX path_names_by_upcased ON path_names(upcased)"));
    return build_name_index(tx);
}

// ---- version 3: leases several server processes respect (see leases.h) ----
Status add_leases(Tx& tx) {
    KX_CHECK(tx.exec("CREATE TABLE leases ("
                     " kind TEXT NOT NULL, key TEXT NOT NULL, owner TEXT NOT NULL, holder BIGINT NOT NULL,"
                     " expires BIGINT NOT NULL, PRIMARY KEY (kind, key, owner, holder))"));
    return tx.exec("CREATE INDEX leases_by_owner ON leases(owner, holder)");
}

// ---- version 4: the last name of every file path, for find by name (see name_index.h) ----
Status add_last_name_index(Tx& tx) {
    KX_CHECK(tx.exec("CREATE TABLE file_leaves (leaf TEXT NOT NULL, path TEXT NOT NULL, PRIMARY KEY (leaf, path))"));
    return build_last_name_index(tx);
}

constexpr Migration steps[] = {
    {1, "the first tables", create_base_tables},
    {2, "the index of depot names", add_name_index},
    {3, "leases", add_leases},
    {4, "the index of file names", add_last_name_index},
};

}  // namespace

std::span<const Migration> migrations() { return steps; }

}  // namespace kxs::store
