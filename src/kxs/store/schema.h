#pragma once
// The metadata schema and its version. `kxs init` runs every migration step
// (migrations.h); a root made by an older kxs is brought up to date only by
// `kxs upgrade`, never silently when it is opened.
#include <cstdint>
#include <string>

#include "kxs/store/meta_store.h"

namespace kxs::store {

inline constexpr std::int64_t schema_version = 5;

// Creates every table of a new root and records its version.
kxlib::Status create_schema(Tx& tx);
// The version the root records; fails for a database that is not a root.
kxlib::Result<std::int64_t> read_schema_version(Tx& tx, const std::string& root);
// Fails with a text the operator can act on unless the root has this kxs's version.
kxlib::Status require_current_schema(MetaStore& meta, const std::string& root);
// Fails for a root of a newer kxs; an older one is accepted.
kxlib::Status require_known_schema(MetaStore& meta, const std::string& root);

struct SchemaUpgrade {
    std::int64_t from = 0;
    std::int64_t to = 0;
};
// Runs the migration steps the root lacks, each in its own transaction with
// its version number; calls `step` before each. A root of a newer kxs is refused.
kxlib::Result<SchemaUpgrade> upgrade_schema(MetaStore& meta, const std::string& root,
                                            void (*step)(std::int64_t version, std::string_view summary) = nullptr);

}  // namespace kxs::store
