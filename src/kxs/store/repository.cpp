/*
 * Creates, opens and upgrades repository roots. init_repository checks its arguments and makes the
 * root folder. fill_repository then makes objects/, opens the metadata (meta.db, or the PostgreSQL
 * database a --db URL names) and writes the schema, the first user, the admin group and that
 * group's privilege on "//" in one write transaction; if any step fails, the whole tree is
 * removed. open_repository works out where the metadata lives from meta.db, metadata.url or the
 * given URL, checks the schema and opens the blob store. upgrade_repository runs the schema steps
 * only while it holds the root lock exclusive.
 */
#include "kxs/store/repository.h"

#include "kxlib/platform/file.h"
#include "kxlib/platform/file_copy.h"
#include "kxlib/platform/platform.h"
#include "kxs/auth/password.h"
#include "kxs/store/groups.h"
#include "kxs/store/identity.h"
#include "kxs/store/open_meta_store.h"
#include "kxs/store/postgres_meta_store.h"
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
std::string url_path(const std::string& root) { return fs::join(root, "metadata.url"); }

// The sync before close puts the text on disk before fill_repository commits the metadata.
Status write_text(const std::string& path, const std::string& text) {
    fs::File file = KX_TRY(fs::File::create_new(path));
    KX_CHECK(file.write_all(text.data(), text.size()));
    KX_CHECK(file.sync());
    return file.close();
}

// Removes a folder init made, with whatever it holds.
void remove_tree(const std::string& path) {
    // A folder that cannot be listed is skipped, and failed removals are ignored. This runs only
    // to undo a failed init.
    if (auto entries = fs::list_dir(path)) {
        for (const fs::DirEntry& entry : *entries) {
            std::string child = fs::join(path, entry.name);
            if (entry.kind == fs::FileKind::Directory) remove_tree(child);
            else (void)fs::remove_file(child);
        }
    }
    (void)fs::remove_empty_dir(path);
}

Result<std::unique_ptr<MetaStore>> open_metadata(const std::string& root, const std::string& db, bool create) {
    // An empty db means the SQLite file meta.db inside the root.
    if (db.empty()) return open_sqlite_meta_store(meta_path(root), create);
    if (!is_postgres_url(db)) return kxlib::fail("--db takes a postgresql:// URL");
    // The full URL, password included, goes to open_meta_store; only the copy written to
    // metadata.url has the password stripped.
    return open_meta_store(db, create);
}

Status fill_repository(const std::string& root, const std::string& admin, const std::string& password,
                       const InitOptions& options) {
    KX_CHECK(fs::create_dirs(objects_path(root)));
    auto meta = KX_TRY(open_metadata(root, options.db, true));
    // Everything from the schema to the admin's privilege goes into this one transaction. A
    // failure before the commit therefore leaves no partial repository committed in the database.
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
    // The URL file and prepare both run before the commit. If either fails, the transaction is
    // never committed and init_repository removes the tree.
    if (!options.db.empty()) KX_CHECK(write_text(url_path(root), url_without_password(options.db) + "\n"));
    if (options.prepare) KX_CHECK(options.prepare(root));
    return tx->commit();
}

}  // namespace

Status init_repository(const std::string& root, const std::string& admin, const std::string& password,
                       const InitOptions& options) {
    if (admin.empty()) return kxlib::fail("the admin user name is empty");
    if (!options.db.empty() && !is_postgres_url(options.db)) return kxlib::fail("--db takes a postgresql:// URL");
    // Refusing an existing path means remove_tree only ever deletes a tree this call created.
    if (fs::exists(root)) return kxlib::fail("refusing to initialise " + root + ": it already exists");
    KX_CHECK(fs::create_dirs(root, true));
    Status filled = fill_repository(root, admin, password, options);
    if (!filled) remove_tree(root);
    return filled;
}

Result<std::optional<std::string>> remembered_db(const std::string& root) {
    if (!fs::exists(url_path(root))) return std::optional<std::string>();
    std::string text = KX_TRY(fs::read_whole_file(url_path(root)));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    if (!is_postgres_url(text)) return kxlib::fail(url_path(root) + " holds no postgresql:// URL");
    return std::optional<std::string>(text);
}

Result<Repository> open_repository(const std::string& root, SchemaCheck schema, const std::string& db) {
    auto info = fs::file_info(root);
    if (!info || info->kind != fs::FileKind::Directory) return kxlib::fail("no repository root at " + root);
    Repository repo;
    repo.root = root;
    const bool has_meta_file = fs::exists(meta_path(root));
    // A root keeps its metadata in one place. When meta.db exists, a --db argument is refused
    // rather than ignored.
    if (!db.empty() && has_meta_file)
        return kxlib::fail(root + " keeps its metadata in meta.db; --db is for a root made with --db");
    // An explicit db takes the place of the remembered URL, for instance to give the password the
    // stored URL lacks. With neither a URL nor a meta.db, the root is refused on the next line.
    repo.db = db.empty() ? KX_TRY(remembered_db(root)).value_or("") : db;
    if (repo.db.empty() && !has_meta_file) return kxlib::fail(root + " is not a kxs repository root (no meta.db)");
    repo.meta = KX_TRY(open_metadata(root, repo.db, false));
    KX_CHECK(schema == SchemaCheck::Current ? require_current_schema(*repo.meta, root)
                                            : require_known_schema(*repo.meta, root));
    repo.blobs = KX_TRY(open_file_blob_store(objects_path(root)));
    return repo;
}

Result<SchemaUpgrade> upgrade_repository(const std::string& root,
                                         void (*step)(std::int64_t version, std::string_view summary),
                                         const std::string& db) {
    Repository repo = KX_TRY(open_repository(root, SchemaCheck::Known, db));
    // Nobody serves the root, nor starts to, while the steps run.
    RootLock lock = KX_TRY(RootLock::open(root, repo.meta.get()));
    if (!KX_TRY(lock.try_exclusive()))
        return kxlib::fail("cannot upgrade " + root + " while a kxs serves it or checks it: stop it first");
    // The lock is released whether or not the upgrade succeeded. The upgrade's result is returned
    // only after that.
    auto upgrade = upgrade_schema(*repo.meta, root, step);
    KX_CHECK(lock.release());
    return upgrade;
}

}  // namespace kxs::store
