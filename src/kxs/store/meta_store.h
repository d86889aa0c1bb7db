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
#include "kxs/store/write_scope.h"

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

// Which SQL engine runs the statements: the schema's few spellings that
// differ (generated ids, integer widths) are expanded for it.
enum class Dialect { SQLite, PostgreSQL };

// One open transaction. Dropping it without commit() rolls it back.
class Tx {
public:
    virtual ~Tx() = default;
    virtual Dialect dialect() const = 0;
    virtual kxlib::Result<std::vector<Row>> query(std::string_view sql, const SqlParams& params = {}) = 0;
    virtual kxlib::Status exec(std::string_view sql, const SqlParams& params = {}) = 0;
    // Runs an INSERT ... RETURNING id (or any statement yielding one integer).
    kxlib::Result<std::int64_t> insert(std::string_view sql, const SqlParams& params = {});
    // The first row, or nothing.
    kxlib::Result<std::optional<Row>> query_one(std::string_view sql, const SqlParams& params = {});
    // Rows changed by the last exec.
    virtual std::int64_t changes() const = 0;
    virtual kxlib::Status commit() = 0;
    // One text per fault the database reports of itself (damaged pages or
    // indexes, dangling references); empty when it finds none.
    virtual kxlib::Result<std::vector<std::string>> integrity_problems() = 0;
    // Widens a narrow write transaction by keys it learned inside (a file
    // list read under its workspace's key). Every key must come after the
    // keys it holds in the scope's order; the statements before it read
    // without them.
    virtual kxlib::Status serialize_on(const WriteScope&) { return {}; }
};

// Held shared by every process serving a repository, exclusive by one that
// must be alone (an upgrade, a start-up or check that finds nobody serving).
// Ends with its process, also when the process dies.
class ServingGate {
public:
    virtual ~ServingGate() = default;
    // Exclusive, without waiting; false while another process holds it.
    virtual kxlib::Result<bool> try_exclusive() = 0;
    // Shared, waiting while another holds it exclusive; an exclusive hold
    // becomes shared.
    virtual kxlib::Status lock_shared() = 0;
    virtual kxlib::Status unlock() = 0;
    // Held shared, holds it so until unlock(), also where the database can
    // lose it (a restart ends the connection holding it): a thread of the
    // gate's own takes it again. Call once the process's stop signals are
    // blocked, as for any thread.
    virtual void keep_shared() {}
};

class MetaStore {
public:
    virtual ~MetaStore() = default;
    // A transaction that takes the write lock at once (BEGIN IMMEDIATE):
    // alone, or beside writers of other keys (write_scope.h).
    virtual kxlib::Result<std::unique_ptr<Tx>> write(const WriteScope& scope) = 0;
    kxlib::Result<std::unique_ptr<Tx>> write() { return write(WriteScope::whole()); }
    // A write transaction whose commit does not wait for the disk. Readers see
    // it at once and a crash of the server process keeps it; a crash of the
    // machine (or of a database server) may undo it, and nothing committed
    // before it: every later commit that waits for the disk makes it durable
    // too. For rows whose loss harms nothing once everything has restarted:
    // the leases of requests in flight.
    virtual kxlib::Result<std::unique_ptr<Tx>> write_unflushed(const WriteScope& scope) { return write(scope); }
    // A read-only snapshot.
    virtual kxlib::Result<std::unique_ptr<Tx>> read() = 0;
    // The gate of a database several machines share; nothing where the
    // root's lock file is the gate (an embedded database file).
    virtual kxlib::Result<std::unique_ptr<ServingGate>> serving_gate() { return std::unique_ptr<ServingGate>(); }
};

// The smallest text above every text that begins with the prefix: prefix
// scans become range scans that any SQL index serves. The last code point is
// incremented, so that a UTF-8 prefix gives a UTF-8 bound.
std::string prefix_end(std::string prefix);

// Opens meta.db at the path; create makes a new file (failing when one exists).
kxlib::Result<std::unique_ptr<MetaStore>> open_sqlite_meta_store(const std::string& path, bool create);

}  // namespace kxs::store
