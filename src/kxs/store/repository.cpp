#include "kxs/store/repository.h"

#include <charconv>

#include "kxlib/platform/platform.h"
#include "kxs/auth/password.h"
#include "kxs/store/open_meta_store.h"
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

Status init_repository(const std::string& root, const std::string& admin, const std::string& password,
                       const std::string& db) {
    if (admin.empty()) return kxlib::fail("the admin user name is empty");
    if (fs::exists(root)) return kxlib::fail("refusing to initialise " + root + ": it already exists");
    std::unique_ptr<MetaStore> meta;
    if (!db.empty()) meta = KX_TRY(open_meta_store(db, true));  // a refused database leaves no folder behind
    KX_CHECK(fs::create_dirs(root, true));
    KX_CHECK(fs::create_dirs(objects_path(root)));
    if (!meta) meta = KX_TRY(open_meta_store(meta_path(root), true));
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

Result<Repository> open_repository(const std::string& root, const std::string& db) {
    auto info = fs::file_info(root);
    if (!info || info->kind != fs::FileKind::Directory) return kxlib::fail("no repository root at " + root);
    if (db.empty() && !fs::exists(meta_path(root))) return kxlib::fail(root + " is not a kxs repository root (no meta.db)");
    Repository repo;
    repo.root = root;
    repo.meta = KX_TRY(open_meta_store(db.empty() ? meta_path(root) : db, false));
    KX_CHECK(check_schema(*repo.meta, root));
    repo.blobs = KX_TRY(open_file_blob_store(objects_path(root)));
    return repo;
}

}  // namespace kxs
