#pragma once
// Picks the metadata backend: a PostgreSQL URL (postgresql://… or
// postgres://…) names a shared database, anything else the path of a
// repository root's SQLite file.
#include <memory>
#include <string>
#include <string_view>

#include "kxs/store/meta_store.h"

namespace kxs::store {

bool is_postgres_url(std::string_view location);

kxlib::Result<std::unique_ptr<MetaStore>> open_meta_store(const std::string& url_or_path, bool create);

}  // namespace kxs::store
