/*
 * Wraps one SQLite connection. Database owns the handle and a statement cache. prepare() hands out
 * a Statement that is finalized when dropped. cached() lends a statement from the cache through a
 * CachedStatement, whose destructor resets it and marks it free again. release() drops the cache
 * before closing the handle. Transactions are plain BEGIN, COMMIT and ROLLBACK texts run through
 * exec().
 */
#include "kxlib/sqlite.h"

#include <sqlite3.h>

#include <list>
#include <thread>
#include <unordered_map>
#include <utility>

namespace kxlib::sqlite {

namespace {

// Enough for every fixed statement text of a program; texts built per call
// (lists of placeholders) push out the least recently used.
constexpr std::size_t cache_capacity = 128;

// Names match ColumnType; any other code, SQLITE_NULL included, reads "Null".
const char* type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        case SQLITE_BLOB: return "Blob";
        default: return "Null";
    }
}

// For example, a TEXT value read as an integer at column 2 named "user" gives "invalid column type
// Text at index 2, name: user"; a missing name leaves the text after "name: " empty.
std::string column_type_error(sqlite3_stmt* stmt, int column, int type) {
    const char* name = sqlite3_column_name(stmt, column);
    return std::string("invalid column type ") + type_name(type) + " at index " + std::to_string(column) +
           ", name: " + (name ? name : "");
}

}  // namespace

// Map keys are views into each Entry's own sql string. List nodes never move, even when spliced,
// so a key stays valid until its entry is erased, and the two must always be erased together.
struct StatementCache {
    struct Entry {
        std::string sql;
        Statement stmt;
        // Set while a CachedStatement holds this entry; the handle gets its address and clears it
        // when dropped.
        bool in_use = false;
    };
    // Most recently used first; the map points into the list.
    std::list<Entry> entries;
    std::unordered_map<std::string_view, std::list<Entry>::iterator> by_sql;
};

int Database::default_flags() {
    return SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
}

int Database::existing_flags() { return SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX; }

int Database::create_flags() { return existing_flags() | SQLITE_OPEN_CREATE; }

Result<Database> Database::open(const std::string& path, int flags) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    Database db(raw, path);  // owns the handle on every path, failed opens included
    if (rc != SQLITE_OK) {
        // With no handle, last_error() has nothing to read, so the message comes from the return
        // code alone.
        if (!raw) return fail(sqlite3_errstr(rc));
        return fail(db.last_error());
    }
    sqlite3_extended_result_codes(raw, 1);
    return db;
}

Database::Database() = default;

Database::Database(sqlite3* db, std::string path)
    : db_(db), path_(std::move(path)), cache_(std::make_unique<StatementCache>()) {}

Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), path_(std::move(other.path_)), cache_(std::move(other.cache_)) {}

Database& Database::operator=(Database&& other) noexcept {
    if (this != &other) {
        // Closes this object's own connection before taking the other's.
        release();
        db_ = std::exchange(other.db_, nullptr);
        path_ = std::move(other.path_);
        cache_ = std::move(other.cache_);
    }
    return *this;
}

Database::~Database() { release(); }

void Database::release() {
    cache_.reset();  // statements first: the connection closes at once only without them
    // close_v2 does not fail when statements are left; the connection then closes once the last
    // one is finalized.
    if (db_) sqlite3_close_v2(std::exchange(db_, nullptr));
}

Status Database::close() {
    // Unlike release(), plain sqlite3_close fails while statements are unfinalized. The message is
    // copied before close_v2 takes the handle, and db_ is already null, so the object counts as
    // closed either way.
    cache_.reset();
    sqlite3* raw = std::exchange(db_, nullptr);
    if (!raw) return {};
    if (sqlite3_close(raw) != SQLITE_OK) {
        std::string error = sqlite3_errmsg(raw);
        sqlite3_close_v2(raw);
        return fail(std::move(error));
    }
    return {};
}

Status Database::set_busy_timeout(int milliseconds) {
    if (sqlite3_busy_timeout(db_, milliseconds) != SQLITE_OK) return fail(last_error());
    return {};
}

Status Database::exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        // SQLite allocates the message, so it is freed with sqlite3_free after being copied.
        std::string text = message ? message : last_error();
        sqlite3_free(message);
        return fail(std::move(text));
    }
    return {};
}

Result<Statement> Database::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return fail(last_error());
    }
    // Text with no statement in it, such as "" or only a comment, prepares with SQLITE_OK but
    // gives a null statement. Anything after the first statement is ignored.
    if (!stmt) return fail("no statement in SQL text");
    return Statement(db_, stmt);
}

Result<CachedStatement> Database::cached(std::string_view sql) {
    // A default-constructed or moved-from Database has no cache; last_error() then gives the
    // misuse text.
    if (!cache_) return fail(last_error());
    StatementCache& cache = *cache_;
    if (auto found = cache.by_sql.find(sql); found != cache.by_sql.end()) {
        auto entry = found->second;
        // Lending the same statement twice would let two users step one cursor. The second user
        // gets an uncached statement instead, finalized when its handle is dropped.
        if (entry->in_use) return CachedStatement(KX_TRY(prepare(sql)));
        // Moves the entry to the front in place, so the iterator and the map key stay valid.
        cache.entries.splice(cache.entries.begin(), cache.entries, entry);
        entry->in_use = true;
        return CachedStatement(&entry->stmt, &entry->in_use);
    }
    Statement stmt = KX_TRY(prepare(sql));
    // Room for the new one: drop the least recently used statements not lent out.
    for (auto it = cache.entries.end(); cache.entries.size() >= cache_capacity && it != cache.entries.begin();) {
        --it;
        if (it->in_use) continue;
        cache.by_sql.erase(it->sql);
        it = cache.entries.erase(it);
    }
    // Inserted already marked as lent, because the caller gets it at once.
    cache.entries.push_front({std::string(sql), std::move(stmt), true});
    auto entry = cache.entries.begin();
    cache.by_sql.emplace(entry->sql, entry);
    return CachedStatement(&entry->stmt, &entry->in_use);
}

std::size_t Database::cached_count() const { return cache_ ? cache_->entries.size() : 0; }

std::int64_t Database::changes() const { return sqlite3_changes64(db_); }

Result<std::int64_t> Database::copy_into(Database& copy, std::chrono::milliseconds wait) {
    sqlite3_backup* backup = sqlite3_backup_init(copy.db_, "main", db_, "main");
    if (!backup) return fail(copy.path_ + ": " + copy.last_error());
    int rc = SQLITE_OK;
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        rc = sqlite3_backup_step(backup, -1);
        // A step of -1 copies every page in one call. Only BUSY and LOCKED are retried, every 50
        // ms, until the deadline passes.
        if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) || std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Read before sqlite3_backup_finish, which frees the backup object.
    std::int64_t pages = sqlite3_backup_pagecount(backup);
    int finished = sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE || finished != SQLITE_OK) {
        // BUSY or LOCKED means the source could not be read; other failures are reported on the
        // destination connection.
        const Database& failed = rc == SQLITE_BUSY || rc == SQLITE_LOCKED ? *this : copy;
        return fail(failed.path_ + ": " + failed.last_error());
    }
    return pages;
}

std::string Database::last_error() const {
    if (!db_) return sqlite3_errstr(SQLITE_MISUSE);
    return sqlite3_errmsg(db_);
}

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        // Finalizes the statement held now before taking the other's.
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

void Statement::reset() {
    // sqlite3_reset keeps bindings, so clearing them makes a reused cached statement start with
    // every parameter NULL.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

ColumnType Statement::column_type(int column) const {
    switch (sqlite3_column_type(stmt_, column)) {
        case SQLITE_INTEGER: return ColumnType::Integer;
        case SQLITE_FLOAT: return ColumnType::Real;
        case SQLITE_TEXT: return ColumnType::Text;
        case SQLITE_BLOB: return ColumnType::Blob;
        default: return ColumnType::Null;
    }
}

Result<std::int64_t> Statement::column_int(int column) const {
    int type = sqlite3_column_type(stmt_, column);
    // No conversion is done: a REAL value, or TEXT holding digits, fails here.
    if (type != SQLITE_INTEGER) return fail(column_type_error(stmt_, column, type));
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

Result<std::string> Statement::column_text(int column) const {
    int type = sqlite3_column_type(stmt_, column);
    if (type != SQLITE_TEXT) return fail(column_type_error(stmt_, column, type));
    const unsigned char* text = sqlite3_column_text(stmt_, column);
    // The size is read after the text, so it is the size of the text form.
    int size = sqlite3_column_bytes(stmt_, column);
    // A null text for a TEXT column means SQLite could not produce it, so the connection's message
    // is returned.
    if (!text) return fail(sqlite3_errmsg(db_));
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

std::string Statement::column_as_text(int column) const {
    // sqlite3_column_text converts numbers to text; NULL gives a null pointer and so "".
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    if (!text) return {};
    return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

// in_use_ stays null, so the destructor leaves this statement alone; own_ finalizes it.
CachedStatement::CachedStatement(Statement own) : own_(std::move(own)) { stmt_ = &*own_; }

CachedStatement::CachedStatement(CachedStatement&& other) noexcept
    : own_(std::move(other.own_)),
      stmt_(own_ ? &*own_ : std::exchange(other.stmt_, nullptr)),
      in_use_(std::exchange(other.in_use_, nullptr)) {
    other.stmt_ = nullptr;
}

CachedStatement::~CachedStatement() {
    if (stmt_ && in_use_) {
        // Reset happens before the flag clears, so the next borrower gets a statement with no row
        // and no bindings.
        stmt_->reset();
        *in_use_ = false;
    }
}

Result<Transaction> Transaction::begin(Database& db, Begin how) {
    KX_CHECK(db.exec(how == Begin::Immediate ? "BEGIN IMMEDIATE" : "BEGIN"));
    return Transaction(db);
}

Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

// After a commit db_ is null and this does nothing; a failed rollback is dropped here.
Transaction::~Transaction() { (void)rollback(); }

Status Transaction::commit() {
    if (!db_) return fail("no transaction to commit");
    KX_CHECK(db_->exec("COMMIT"));
    // Cleared only on success: after a failed COMMIT the destructor still rolls back.
    db_ = nullptr;
    return {};
}

Status Transaction::rollback() {
    // db_ is cleared first, so a failed rollback is not retried by the destructor.
    Database* db = std::exchange(db_, nullptr);
    if (!db) return {};
    return db->exec("ROLLBACK");
}

Result<ImmediateTransaction> ImmediateTransaction::begin(Database& db) {
    return ImmediateTransaction(KX_TRY(Transaction::begin(db, Begin::Immediate)));
}

}  // namespace kxlib::sqlite
