#pragma once
// Rows read into records declared once with KX_RECORD: the columns of a
// SELECT stand in the record's declaration order, so a module keeps its
// column list next to its record and reads it in one place.
//
//     struct HaveRecord { std::int64_t file_id = 0; std::int64_t rev = 0; };
//     KX_RECORD(HaveRecord, file_id, rev)
//     constexpr std::string_view have_columns = "file_id, rev";
//
// Column kinds follow member types: integers (a bool is a non-zero integer),
// texts, std::optional for a column that may be NULL, enumerations with wire
// names (KX_ENUM_NAMES) as the text of their name, other enumerations as
// their number. Records also give their members back as statement parameters
// in the same order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "kxlib/records.h"
#include "kxs/store/meta_store.h"

namespace kxs::store {

namespace row_detail {

template <class M> kxlib::Status read_column(const Row& row, std::size_t i, M& out) {
    using kxlib::json::is_optional;
    if constexpr (is_optional<M>::value) {
        if (row.is_null(i)) {
            out.reset();
            return {};
        }
        typename M::value_type inner{};
        KX_CHECK(read_column(row, i, inner));
        out = std::move(inner);
        return {};
    } else if constexpr (std::is_same_v<M, bool>) {
        out = row.integer(i) != 0;
        return {};
    } else if constexpr (std::is_integral_v<M>) {
        out = static_cast<M>(row.integer(i));
        return {};
    } else if constexpr (std::is_same_v<M, std::string>) {
        out = row.text(i);
        return {};
    } else if constexpr (kxlib::json::Enum<M>) {
        std::string text = row.text(i);
        auto names = kx_enum_names(static_cast<const M*>(nullptr));
        for (std::size_t n = 0; n < names.size(); ++n) {
            if (names[n] == text) {
                out = static_cast<M>(n);
                return {};
            }
        }
        return kxlib::fail("database error: unknown value `" + text + "` in column " + std::to_string(i + 1));
    } else if constexpr (std::is_enum_v<M>) {
        out = static_cast<M>(row.integer(i));
        return {};
    } else {
        static_assert(sizeof(M) == 0, "no column form for this type");
    }
}

template <class M> SqlValue to_param(const M& v) {
    using kxlib::json::is_optional;
    if constexpr (is_optional<M>::value) {
        if (!v) return nullptr;
        return to_param(*v);
    } else if constexpr (std::is_same_v<M, bool>) {
        return std::int64_t{v ? 1 : 0};
    } else if constexpr (std::is_integral_v<M>) {
        return static_cast<std::int64_t>(v);
    } else if constexpr (std::is_convertible_v<const M&, std::string_view>) {
        return std::string(std::string_view(v));
    } else if constexpr (kxlib::json::Enum<M>) {
        return std::string(kx_enum_names(static_cast<const M*>(nullptr))[static_cast<std::size_t>(v)]);
    } else if constexpr (std::is_enum_v<M>) {
        return static_cast<std::int64_t>(v);
    } else {
        static_assert(sizeof(M) == 0, "no parameter form for this type");
    }
}

}  // namespace row_detail

// The number of columns a record reads.
template <class T> constexpr std::size_t column_count() {
    return std::tuple_size_v<decltype(kxlib::json::fields_of<T>())>;
}

template <class T> kxlib::Result<T> read_record(const Row& row) {
    constexpr auto fields = kxlib::json::fields_of<T>();
    if (row.columns.size() != column_count<T>())
        return kxlib::fail("database error: " + std::to_string(row.columns.size()) + " columns read, " +
                           std::to_string(column_count<T>()) + " expected");
    T out{};
    kxlib::Status st;
    std::size_t i = 0;
    std::apply([&](const auto&... f) { ((st = st ? row_detail::read_column(row, i, f.of(out)) : st, ++i), ...); },
               fields);
    if (!st) return std::unexpected(st.error());
    return out;
}

template <class T> kxlib::Result<std::vector<T>> read_records(const std::vector<Row>& rows) {
    std::vector<T> out;
    out.reserve(rows.size());
    for (const Row& r : rows) out.push_back(KX_TRY(read_record<T>(r)));
    return out;
}

template <class T> kxlib::Result<std::optional<T>> read_optional(const std::optional<Row>& row) {
    if (!row) return std::optional<T>();
    return std::optional<T>(KX_TRY(read_record<T>(*row)));
}

// Runs a query and reads every row into a record.
template <class T>
kxlib::Result<std::vector<T>> select_all(Tx& tx, std::string_view sql, const SqlParams& params = {}) {
    return read_records<T>(KX_TRY(tx.query(sql, params)));
}

// Runs a query and reads its first row, if any.
template <class T>
kxlib::Result<std::optional<T>> select_one(Tx& tx, std::string_view sql, const SqlParams& params = {}) {
    return read_optional<T>(KX_TRY(tx.query_one(sql, params)));
}

// The record's members as statement parameters, appended in declaration order.
template <class T> void append_params(SqlParams& params, const T& record) {
    std::apply([&](const auto&... f) { (params.push_back(row_detail::to_param(f.of(record))), ...); },
               kxlib::json::fields_of<T>());
}

template <class E> SqlValue enum_param(E value) { return row_detail::to_param(value); }

// Rows per multi-row statement: well below every backend's parameter limit.
constexpr std::size_t batch_rows = 200;

// Inserts the records with multi-row statements of batch_rows each:
// `head` is "INSERT INTO t (a, b, c) VALUES", `tail` what follows the values
// (an ON CONFLICT clause, or nothing).
template <class T>
kxlib::Status insert_records(Tx& tx, std::string_view head, const std::vector<T>& records,
                             std::string_view tail = {}) {
    constexpr std::size_t n = column_count<T>();
    std::string one = "(";
    for (std::size_t i = 0; i < n; ++i) one += i ? ", ?" : "?";
    one += ")";
    for (std::size_t start = 0; start < records.size(); start += batch_rows) {
        std::size_t end = std::min(records.size(), start + batch_rows);
        std::string sql(head);
        SqlParams params;
        params.reserve((end - start) * n);
        for (std::size_t i = start; i < end; ++i) {
            sql += i == start ? " " : ", ";
            sql += one;
            append_params(params, records[i]);
        }
        if (!tail.empty()) sql += " " + std::string(tail);
        KX_CHECK(tx.exec(sql, params));
    }
    return {};
}

// "?, ?, ?" for a list of n parameters.
std::string placeholders(std::size_t n);

// Runs `sql` once per batch of ids, with "(?, ...)" of that batch in place of
// the "{ids}" it holds, after the leading parameters.
kxlib::Status exec_for_ids(Tx& tx, std::string_view sql, const SqlParams& leading,
                           const std::vector<std::int64_t>& ids);

}  // namespace kxs::store
