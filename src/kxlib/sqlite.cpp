#include "kxlib/sqlite.h"

#include <sqlite3.h>

#include <utility>

namespace kxlib::sqlite {

namespace {

const char* type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        case SQLITE_BLOB: return "Blob";
        default: return "Null";
    }
}

std::string column_type_error(sqlite3_stmt* stmt, int column, int type) {
    const char* name = sqlite3_column_name(stmt, column);
    return std::string("invalid column type ") + type_name(type) + " at index " + std::to_string(column) +
           ", name: " + (name ? name : "");
}

}  // namespace

int Database::default_flags() {
    return SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
}

Result<Database> Database::open(const std::string& path, int flags) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    Database db(raw);  // owns the handle on every path, failed opens included
    if (rc != SQLITE_OK) {
        if (!raw) return fail(sqlite3_errstr(rc));
        return fail(db.last_error());
    }
    sqlite3_extended_result_codes(raw, 1);
    return db;
}

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
    if (this != &other) {
        if (db_) sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

Database::~Database() {
    if (db_) sqlite3_close_v2(db_);
}

Status Database::set_busy_timeout(int milliseconds) {
    if (sqlite3_busy_timeout(db_, milliseconds) != SQLITE_OK) return fail(last_error());
    return {};
}

Status Database::exec(const std::string& sql) {
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return fail(last_error());
    return {};
}

Result<Statement> Database::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return fail(last_error());
    }
    if (!stmt) return fail("no statement in SQL text");
    return Statement(db_, stmt);
}

std::string Database::last_error() const {
    if (!db_) return sqlite3_errstr(SQLITE_MISUSE);
    return sqlite3_errmsg(db_);
}

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        if (stmt_) sqlite3_finalize(stmt_);
        db_ = std::exchange(other.db_, nullptr);
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

Statement::~Statement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

Status Statement::check_bind(int rc) const {
    if (rc != SQLITE_OK) return fail(sqlite3_errmsg(db_));
    return {};
}

Status Statement::bind_text(int index, std::string_view text) {
    // SQLITE_TRANSIENT: SQLite copies the bytes, so the view may end before step().
    return check_bind(
        sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Statement::bind_int(int index, std::int64_t value) {
    return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Status Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index)); }

Result<bool> Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(sqlite3_errmsg(db_));
}

Result<std::int64_t> Statement::column_int(int column) const {
    int type = sqlite3_column_type(stmt_, column);
    if (type != SQLITE_INTEGER) return fail(column_type_error(stmt_, column, type));
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

Result<std::string> Statement::column_text(int column) const {
    int type = sqlite3_column_type(stmt_, column);
    if (type != SQLITE_TEXT) return fail(column_type_error(stmt_, column, type));
    const unsigned char* text = sqlite3_column_text(stmt_, column);
    int size = sqlite3_column_bytes(stmt_, column);
    if (!text) return fail(sqlite3_errmsg(db_));
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

Result<ImmediateTransaction> ImmediateTransaction::begin(Database& db) {
    KX_CHECK(db.exec("begin immediate"));
    return ImmediateTransaction(db);
}

ImmediateTransaction::ImmediateTransaction(ImmediateTransaction&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)) {}

ImmediateTransaction::~ImmediateTransaction() {
    if (db_) (void)db_->exec("rollback");
}

Status ImmediateTransaction::commit() {
    KX_CHECK(db_->exec("commit"));
    db_ = nullptr;
    return {};
}

}  // namespace kxlib::sqlite
