#pragma once
// A repository root: meta.db (metadata) and objects/ (contents). A root whose
// metadata lives in a PostgreSQL database keeps the database's URL, without
// any password, in metadata.url instead of meta.db.
#include <memory>
#include <optional>
#include <string>

#include "kxs/store/blob_store.h"
#include "kxs/store/meta_store.h"
#include "kxs/store/schema.h"

namespace kxs::store {

struct Repository {
    std::string root;
    std::unique_ptr<MetaStore> meta;
    std::unique_ptr<BlobStore> blobs;
    std::string db;  // the PostgreSQL URL; empty for meta.db
};

// Creates the root with its schema and its first user, a super user holding
// Admin on "//" through the group "admin". Refuses a root that exists. With a
// database URL the metadata goes there and the root remembers the URL
// without its password. `prepare`, when given, runs on the new root folder
// before the metadata commits; whatever fails, nothing created stays.
struct InitOptions {
    std::string db;
    kxlib::Status (*prepare)(const std::string& root) = nullptr;
};
kxlib::Status init_repository(const std::string& root, const std::string& admin, const std::string& password,
                              const InitOptions& options = {});
enum class SchemaCheck {
    Current,  // a root of an older kxs is refused, naming `kxs upgrade`
    Known,    // a root of an older kxs is opened as it is (to back it up, to upgrade it)
};
// Opens an existing root; refuses a folder that is not a root, or one of a
// newer kxs. `db` names the root's database when it is not the one the root
// remembers (or to give the password).
kxlib::Result<Repository> open_repository(const std::string& root, SchemaCheck schema = SchemaCheck::Current,
                                          const std::string& db = {});

// Brings a root of an older kxs to this kxs's schema, step by step (see
// store/migrations.h); refuses while a process serves the root.
kxlib::Result<SchemaUpgrade> upgrade_repository(const std::string& root,
                                                void (*step)(std::int64_t version, std::string_view summary) = nullptr,
                                                const std::string& db = {});

// The URL a root made with a database remembers; nothing for a root of meta.db.
kxlib::Result<std::optional<std::string>> remembered_db(const std::string& root);

}  // namespace kxs::store
