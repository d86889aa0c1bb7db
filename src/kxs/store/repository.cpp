#include "kxs/store/repository.h"

#include "kxlib/platform/platform.h"
#include "kxs/auth/password.h"
#include "kxs/store/schema.h"

namespace kxs {

using kxlib::Result;
using kxlib::Status;
namespace {

namespace fs = kxlib::platform;

std::string meta_path(const std::string& root) { return fs::join(root, "meta.db"); }
std::string objects_path(const std::string& root) { return fs::join(root, "objects"); }

}  // namespace

Status init_repository(const std::string& root, const std::string& admin, const std::string& password) {
    if (admin.empty()) return kxlib::fail("the admin user name is empty");
    if (fs::exists(root)) return kxlib::fail("refusing to initialise " + root + ": it already exists");
    KX_CHECK(fs::create_dirs(root, true));
    KX_CHECK(fs::create_dirs(objects_path(root)));
    auto meta = KX_TRY(open_sqlite_meta_store(meta_path(root), true));
    auto tx = KX_TRY(meta->write());
    for (std::string_view statement : schema_statements()) KX_CHECK(tx->exec(statement));
    KX_CHECK(tx->exec("INSERT INTO meta (key, value) VALUES ('schema_version', ?)", {std::to_string(schema_version)}));
    std::int64_t now = fs::now_ms();
    std::string hash = KX_TRY(hash_password(password));
    std::int64_t user = KX_TRY(tx->insert(
        "INSERT INTO users (name, password_hash, super_user, created_by, time) VALUES (?, ?, 1, ?, ?) RETURNING id",
        {admin, hash, admin, now}));
    std::int64_t group = KX_TRY(tx->insert(
        "INSERT INTO groups_ (name, description, created_by, time) VALUES ('admin', 'administrators', ?, ?) "
        "RETURNING id",
        {admin, now}));
    KX_CHECK(tx->exec("INSERT INTO user_groups (user_id, group_id) VALUES (?, ?)", {user, group}));
    KX_CHECK(tx->exec("INSERT INTO privileges (group_id, path, level, comment, created_by, time) "
                      "VALUES (?, '//', 5, 'administrators', ?, ?)",
                      {group, admin, now}));
    return tx->commit();
}

Result<Repository> open_repository(const std::string& root) {
    auto info = fs::file_info(root);
    if (!info || info->kind != fs::FileKind::Directory) return kxlib::fail("no repository root at " + root);
    if (!fs::exists(meta_path(root))) return kxlib::fail(root + " is not a kxs repository root (no meta.db)");
    Repository repo;
    repo.root = root;
    repo.meta = KX_TRY(open_sqlite_meta_store(meta_path(root), false));
    {
        auto tx = KX_TRY(repo.meta->read());
        auto version = tx->query_one("SELECT value FROM meta WHERE key = 'schema_version'");
        if (!version || !*version) return kxlib::fail(root + " is not a kxs repository root");
        if ((*version)->text(0) != std::to_string(schema_version))
            return kxlib::fail(root + " has schema version " + (*version)->text(0) + "; this kxs reads version " +
                               std::to_string(schema_version));
    }
    repo.blobs = KX_TRY(open_file_blob_store(objects_path(root)));
    return repo;
}

}  // namespace kxs
