#pragma once
// A repository root: meta.db (metadata) and objects/ (contents).
#include <memory>
#include <string>

#include "kxs/store/blob_store.h"
#include "kxs/store/meta_store.h"
#include "kxs/store/schema.h"

namespace kxs::store {

struct Repository {
    std::string root;
    std::unique_ptr<MetaStore> meta;
    std::unique_ptr<BlobStore> blobs;
};

// Creates the root with its schema and its first user, a super user holding
// Admin on "//" through the group "admin". Refuses a root that exists.
kxlib::Status init_repository(const std::string& root, const std::string& admin, const std::string& password);
enum class SchemaCheck {
    Current,  // a root of an older kxs is refused, naming `kxs upgrade`
    Known,    // a root of an older kxs is opened as it is (to back it up, to upgrade it)
};
// Opens an existing root; refuses a folder that is not a root, or one of a
// newer kxs.
kxlib::Result<Repository> open_repository(const std::string& root, SchemaCheck schema = SchemaCheck::Current);

// Brings a root of an older kxs to this kxs's schema, step by step (see
// store/migrations.h); refuses while a process serves the root.
kxlib::Result<SchemaUpgrade> upgrade_repository(const std::string& root,
                                                void (*step)(std::int64_t version, std::string_view summary) = nullptr);

}  // namespace kxs::store
