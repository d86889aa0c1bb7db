#include "kxs/store/open_meta_store.h"

#include "kxs/store/postgres_meta_store.h"

namespace kxs::store {

bool is_postgres_url(std::string_view location) {
    // The prefix test is case-sensitive.
    return location.starts_with("postgresql://") || location.starts_with("postgres://");
}

kxlib::Result<std::unique_ptr<MetaStore>> open_meta_store(const std::string& url_or_path, bool create) {
    if (is_postgres_url(url_or_path)) return open_postgres_meta_store(url_or_path, create);
    return open_sqlite_meta_store(url_or_path, create);
}

}  // namespace kxs::store
