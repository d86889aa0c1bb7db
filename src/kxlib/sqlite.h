#pragma once
// A small RAII layer over the SQLite C API: one connection, prepared
// statements with positional parameters, and typed column reads.
#include <cstdint>
#include <string>
#include <string_view>

#include "kxlib/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kxlib::sqlite {

class Statement;

class Database {
public:
    // Opens with SQLITE_OPEN_* flags; the error is SQLite's message.
    static Result<Database> open(const std::string& path, int flags);
    // Read-write, created when absent, URI names, no connection mutex.
    static int default_flags();

    Database() = default;
    Database(Database&& other) noexcept;
    Database& operator=(Database&& other) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database();

    Status set_busy_timeout(int milliseconds);
    // Runs statements that return no rows.
    Status exec(const std::string& sql);
    Result<Statement> prepare(std::string_view sql);

    // SQLite's message for the connection's last failure.
    std::string last_error() const;
    bool is_open() const { return db_ != nullptr; }

private:
    explicit Database(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
};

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

    // Columns are numbered from 0; a value of another storage class fails.
    Result<std::int64_t> column_int(int column) const;
    Result<std::string> column_text(int column) const;

private:
    friend class Database;
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    Status check_bind(int rc) const;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
};

// A write transaction that holds the database's write lock from its start
// (BEGIN IMMEDIATE, waiting up to the busy timeout), so that what it reads
// stays true until it commits. Rolled back unless committed.
class ImmediateTransaction {
public:
    static Result<ImmediateTransaction> begin(Database& db);

    ImmediateTransaction(ImmediateTransaction&& other) noexcept;
    ImmediateTransaction& operator=(ImmediateTransaction&&) = delete;
    ImmediateTransaction(const ImmediateTransaction&) = delete;
    ImmediateTransaction& operator=(const ImmediateTransaction&) = delete;
    ~ImmediateTransaction();

    Status commit();

private:
    explicit ImmediateTransaction(Database& db) : db_(&db) {}
    Database* db_ = nullptr;  // null once committed or moved from
};

}  // namespace kxlib::sqlite
