#pragma once
// A repository root: meta.db (metadata) and objects/ (contents). With a
// PostgreSQL URL as `db`, the metadata lives in that database and the root
// holds the contents only.
#include <memory>
#include <string>

#include "kxs/store/blob_store.h"
#include "kxs/store/meta_store.h"

namespace kxs {

struct Repository {
    std::string root;
    std::unique_ptr<MetaStore> meta;
    std::unique_ptr<BlobStore> blobs;
};

// Creates the root with its schema and its first user, a super user holding
// Admin on "//" through the group "admin". Refuses a root that exists.
kxlib::Status init_repository(const std::string& root, const std::string& admin, const std::string& password,
                              const std::string& db = {});
// Opens an existing root, upgrading the metadata of an older kxs; refuses a
// folder that is not a root, or one of a newer kxs.
kxlib::Result<Repository> open_repository(const std::string& root, const std::string& db = {});

}  // namespace kxs
