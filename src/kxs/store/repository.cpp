#include "kxs/store/repository.h"

#include "kxlib/platform/platform.h"
#include "kxs/auth/password.h"
#include "kxs/store/groups.h"
#include "kxs/store/identity.h"
#include "kxs/store/privileges.h"
#include "kxs/store/root_lock.h"
#include "kxs/store/schema.h"

namespace kxs::store {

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
    KX_CHECK(create_schema(*tx));
    std::int64_t now = fs::now_ms();
    std::string hash = KX_TRY(auth::hash_password(password));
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

Result<Repository> open_repository(const std::string& root, SchemaCheck schema) {
    auto info = fs::file_info(root);
    if (!info || info->kind != fs::FileKind::Directory) return kxlib::fail("no repository root at " + root);
    if (!fs::exists(meta_path(root))) return kxlib::fail(root + " is not a kxs repository root (no meta.db)");
    Repository repo;
    repo.root = root;
    repo.meta = KX_TRY(open_sqlite_meta_store(meta_path(root), false));
    KX_CHECK(schema == SchemaCheck::Current ? require_current_schema(*repo.meta, root)
                                            : require_known_schema(*repo.meta, root));
    repo.blobs = KX_TRY(open_file_blob_store(objects_path(root)));
    return repo;
}

Result<SchemaUpgrade> upgrade_repository(const std::string& root,
                                         void (*step)(std::int64_t version, std::string_view summary)) {
    Repository repo = KX_TRY(open_repository(root, SchemaCheck::Known));
    // Nobody serves the root, nor starts to, while the steps run.
    RootLock lock = KX_TRY(RootLock::open(root));
    if (!KX_TRY(lock.try_exclusive()))
        return kxlib::fail("cannot upgrade " + root + " while a kxs serves it or checks it: stop it first");
    auto upgrade = upgrade_schema(*repo.meta, root, step);
    KX_CHECK(lock.release());
    return upgrade;
}

}  // namespace kxs::store
