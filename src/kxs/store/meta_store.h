#pragma once
// The metadata seam: transactions of portable SQL with positional "?"
// parameters. SQLite backs it by default; the SQL stays portable so that a
// PostgreSQL backend can serve several server processes sharing one database.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kxlib/error.h"

namespace kxs::store {

using SqlValue = std::variant<std::nullptr_t, std::int64_t, std::string>;
using SqlParams = std::vector<SqlValue>;

struct Row {
    std::vector<SqlValue> columns;

    bool is_null(std::size_t i) const { return std::holds_alternative<std::nullptr_t>(columns.at(i)); }
    // NULL reads as 0 and "" respectively.
    std::int64_t integer(std::size_t i) const;
    std::string text(std::size_t i) const;
    std::optional<std::int64_t> optional_integer(std::size_t i) const;
    std::optional<std::string> optional_text(std::size_t i) const;
};

// One open transaction. Dropping it without commit() rolls it back.
class Tx {
public:
    virtual ~Tx() = default;
    virtual kxlib::Result<std::vector<Row>> query(std::string_view sql, const SqlParams& params = {}) = 0;
    virtual kxlib::Status exec(std::string_view sql, const SqlParams& params = {}) = 0;
    // Runs an INSERT ... RETURNING id (or any statement yielding one integer).
    kxlib::Result<std::int64_t> insert(std::string_view sql, const SqlParams& params = {});
    // The first row, or nothing.
    kxlib::Result<std::optional<Row>> query_one(std::string_view sql, const SqlParams& params = {});
    // Rows changed by the last exec.
    virtual std::int64_t changes() const = 0;
    virtual kxlib::Status commit() = 0;
};

class MetaStore {
public:
    virtual ~MetaStore() = default;
    // A transaction that takes the write lock at once (BEGIN IMMEDIATE).
    virtual kxlib::Result<std::unique_ptr<Tx>> write() = 0;
    // A read-only snapshot.
    virtual kxlib::Result<std::unique_ptr<Tx>> read() = 0;
};

// The smallest text above every text that begins with the prefix: prefix
// scans become range scans that any SQL index serves.
std::string prefix_end(std::string prefix);

// Opens meta.db at the path; create makes a new file (failing when one exists).
kxlib::Result<std::unique_ptr<MetaStore>> open_sqlite_meta_store(const std::string& path, bool create);

}  // namespace kxs::store
