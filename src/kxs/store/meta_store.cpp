#include "kxs/store/meta_store.h"

namespace kxs::store {

using kxlib::Result;

std::int64_t Row::integer(std::size_t i) const {
    if (const auto* v = std::get_if<std::int64_t>(&columns.at(i))) return *v;
    return 0;
}

std::string Row::text(std::size_t i) const {
    if (const auto* v = std::get_if<std::string>(&columns.at(i))) return *v;
    if (const auto* n = std::get_if<std::int64_t>(&columns.at(i))) return std::to_string(*n);
    return {};
}

std::optional<std::int64_t> Row::optional_integer(std::size_t i) const {
    if (is_null(i)) return std::nullopt;
    return integer(i);
}

std::optional<std::string> Row::optional_text(std::size_t i) const {
    if (is_null(i)) return std::nullopt;
    return text(i);
}

Result<std::int64_t> Tx::insert(std::string_view sql, const SqlParams& params) {
    auto rows = KX_TRY(query(sql, params));
    if (rows.empty() || rows.front().columns.empty()) return kxlib::fail("database error: no id returned", kxlib::ErrorKind::Internal);
    return rows.front().integer(0);
}

Result<std::optional<Row>> Tx::query_one(std::string_view sql, const SqlParams& params) {
    auto rows = KX_TRY(query(sql, params));
    if (rows.empty()) return std::optional<Row>();
    return std::optional<Row>(std::move(rows.front()));
}

std::string prefix_end(std::string prefix) {
    while (!prefix.empty()) {
        unsigned char last = static_cast<unsigned char>(prefix.back());
        if (last < 0xff) {
            prefix.back() = static_cast<char>(last + 1);
            return prefix;
        }
        prefix.pop_back();
    }
    return prefix;
}

}  // namespace kxs::store
