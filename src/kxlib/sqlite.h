#pragma once
// A small RAII layer over the SQLite C API: one connection, prepared
// statements with positional parameters (each connection keeps the statements
// it ran for reuse), transactions, typed column reads and online copies.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kxlib/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kxlib::sqlite {

class Statement;
class CachedStatement;
struct StatementCache;

class Database {
public:
    // Opens with SQLITE_OPEN_* flags; the error is SQLite's message.
    static Result<Database> open(const std::string& path, int flags);
    // Read-write, created when absent, URI names, no connection mutex.
    static int default_flags();
    // Read-write, not created, no connection mutex.
    static int existing_flags();
    // Read-write, created when absent, no connection mutex.
    static int create_flags();

    Database();
    Database(Database&& other) noexcept;
    Database& operator=(Database&& other) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database();

    Status set_busy_timeout(int milliseconds);
    // Runs statements that return no rows.
    Status exec(const std::string& sql);
    // A statement of its own, finalized when dropped.
    Result<Statement> prepare(std::string_view sql);
    // The connection's prepared statement for this text, prepared on first
    // use; reset and its parameters cleared when the handle is dropped. A text
    // whose statement is still in use gets a statement of its own.
    Result<CachedStatement> cached(std::string_view sql);
    // Statements kept for reuse.
    std::size_t cached_count() const;

    // Rows changed by the last INSERT, UPDATE or DELETE.
    std::int64_t changes() const;

    // Copies every page into `copy` (replacing its content) in one step, that
    // is in one read transaction of this database; waits up to `wait` while
    // the database is locked. Returns the number of pages copied. The error
    // text starts with the path of the database that failed.
    Result<std::int64_t> copy_into(Database& copy, std::chrono::milliseconds wait);

    // Closes now, reporting a failure to write out what the connection holds.
    Status close();

    // SQLite's message for the connection's last failure.
    std::string last_error() const;
    const std::string& path() const { return path_; }
    bool is_open() const { return db_ != nullptr; }

private:
    Database(sqlite3* db, std::string path);
    void release();
    sqlite3* db_ = nullptr;
    std::string path_;
    std::unique_ptr<StatementCache> cache_;
};

enum class ColumnType { Integer, Real, Text, Blob, Null };

class Statement {
public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters are numbered from 1.
    Status bind_text(int index, std::string_view text);
    Status bind_int(int index, std::int64_t value);
    Status bind_null(int index);

    // Advances to the next row: true when a row is available, false when done.
    Result<bool> step();
    // Back to before the first row, with every parameter unbound.
    void reset();

    int column_count() const;
    ColumnType column_type(int column) const;
    // Columns are numbered from 0; a value of another storage class fails.
    Result<std::int64_t> column_int(int column) const;
    Result<std::string> column_text(int column) const;
    // The value as text, whatever its storage class ("" for NULL).
    std::string column_as_text(int column) const;

private:
    friend class Database;
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    Status check_bind(int rc) const;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
};

// A statement lent by a connection's cache (or, when the cached one is busy,
// one of its own). Valid while the connection is.
class CachedStatement {
public:
    CachedStatement(CachedStatement&& other) noexcept;
    CachedStatement& operator=(CachedStatement&&) = delete;
    CachedStatement(const CachedStatement&) = delete;
    CachedStatement& operator=(const CachedStatement&) = delete;
    ~CachedStatement();

    Statement& operator*() { return *stmt_; }
    Statement* operator->() { return stmt_; }

private:
    friend class Database;
    CachedStatement(Statement* lent, bool* in_use) : stmt_(lent), in_use_(in_use) {}
    explicit CachedStatement(Statement own);
    std::optional<Statement> own_;
    Statement* stmt_ = nullptr;
    bool* in_use_ = nullptr;
};

enum class Begin {
    Deferred,   // takes locks as its statements need them
    Immediate,  // holds the write lock from its start, waiting up to the busy timeout
};

// An open transaction, rolled back unless committed.
class Transaction {
public:
    static Result<Transaction> begin(Database& db, Begin how);

    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    Status commit();
    // Rolls back now, reporting a failure (the destructor cannot).
    Status rollback();
    bool is_open() const { return db_ != nullptr; }

private:
    explicit Transaction(Database& db) : db_(&db) {}
    Database* db_ = nullptr;  // null once ended or moved from
};

// A write transaction that holds the database's write lock from its start, so
// that what it reads stays true until it commits.
class ImmediateTransaction {
public:
    static Result<ImmediateTransaction> begin(Database& db);
    Status commit() { return tx_.commit(); }

private:
    explicit ImmediateTransaction(Transaction tx) : tx_(std::move(tx)) {}
    Transaction tx_;
};

}  // namespace kxlib::sqlite
