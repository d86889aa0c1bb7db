#include "kxs/store/repository.h"

#include <charconv>

#include "kxlib/platform/platform.h"
#include "kxs/auth/password.h"
#include "kxs/store/groups.h"
#include "kxs/store/identity.h"
#include "kxs/store/privileges.h"
#include "kxs/store/schema.h"

namespace kxs {

using kxlib::Result;
using kxlib::Status;
namespace {

namespace fs = kxlib::platform;

std::string meta_path(const std::string& root) { return fs::join(root, "meta.db"); }
std::string objects_path(const std::string& root) { return fs::join(root, "objects"); }

// Refuses a root of a newer kxs; upgrades one of an older kxs in one transaction.
Status check_schema(MetaStore& meta, const std::string& root) {
    auto read_version = [&](Tx& tx) -> Result<std::int64_t> {
        auto version = tx.query_one("SELECT value FROM meta WHERE key = 'schema_version'");
        std::int64_t number = 0;
        if (version && *version) {
            std::string text = (*version)->text(0);
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
            if (ec != std::errc() || end != text.data() + text.size()) number = 0;
        }
        if (number <= 0) return kxlib::fail(root + " is not a kxs repository root");
        if (number > schema_version)
            return kxlib::fail(root + " has schema version " + std::to_string(number) + "; this kxs reads version " +
                               std::to_string(schema_version));
        return number;
    };
    {
        auto tx = KX_TRY(meta.read());
        if (KX_TRY(read_version(*tx)) == schema_version) return {};
    }
    auto tx = KX_TRY(meta.write());
    std::int64_t version = KX_TRY(read_version(*tx));  // another process may have upgraded meanwhile
    if (version == schema_version) return {};
    KX_CHECK(upgrade_schema(*tx, version));
    return tx->commit();
}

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
    UserRecord user;
    user.name = user.created_by = admin;
    user.password_hash = hash;
    user.super_user = true;
    user.time = now;
    std::int64_t user_id = KX_TRY(add_user(*tx, user));
    GroupRecord group;
    group.name = "admin";
    group.description = "administrators";
    group.created_by = admin;
    group.time = now;
    std::int64_t group_id = KX_TRY(add_group(*tx, group));
    KX_CHECK(set_user_groups(*tx, user_id, {group_id}));
    PrivilegeRecord everything;
    everything.group_id = group_id;
    everything.path = "//";
    everything.level = Level::Admin;
    everything.comment = "administrators";
    everything.created_by = admin;
    everything.time = now;
    KX_CHECK(add_privilege(*tx, everything));
    return tx->commit();
}

Result<Repository> open_repository(const std::string& root) {
    auto info = fs::file_info(root);
    if (!info || info->kind != fs::FileKind::Directory) return kxlib::fail("no repository root at " + root);
    if (!fs::exists(meta_path(root))) return kxlib::fail(root + " is not a kxs repository root (no meta.db)");
    Repository repo;
    repo.root = root;
    repo.meta = KX_TRY(open_sqlite_meta_store(meta_path(root), false));
    KX_CHECK(check_schema(*repo.meta, root));
    repo.blobs = KX_TRY(open_file_blob_store(objects_path(root)));
    return repo;
}

}  // namespace kxs
