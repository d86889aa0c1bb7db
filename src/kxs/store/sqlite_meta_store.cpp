#include <sqlite3.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "kxs/store/meta_store.h"

namespace kxs {

using kxlib::Result;
using kxlib::Status;
namespace {

constexpr int busy_timeout_ms = 60'000;

struct DbCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DbHandle = std::unique_ptr<sqlite3, DbCloser>;

struct StmtFinalizer {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using StmtHandle = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// Every failure of the database is the server's own: its words go to the
// server's log, never to a client (see serve_request).
kxlib::Error db_error(std::string_view words) {
    return {"database error: " + std::string(words), kxlib::ErrorKind::Internal};
}
kxlib::Error db_error(sqlite3* db) { return db_error(sqlite3_errmsg(db)); }

Status run(sqlite3* db, const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        kxlib::Error error = message ? db_error(message) : db_error(db);
        sqlite3_free(message);
        return kxlib::fail(std::move(error));
    }
    return {};
}

class SqliteStore;

class SqliteTx final : public Tx {
public:
    SqliteTx(SqliteStore& store, DbHandle db) : store_(store), db_(std::move(db)) {}
    ~SqliteTx() override;

    Result<std::vector<Row>> query(std::string_view sql, const SqlParams& params) override {
        StmtHandle stmt = KX_TRY(prepare(sql, params));
        std::vector<Row> rows;
        for (;;) {
            int rc = sqlite3_step(stmt.get());
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) return kxlib::fail(db_error(db_.get()));
            Row row;
            int n = sqlite3_column_count(stmt.get());
            row.columns.reserve(static_cast<std::size_t>(n));
            for (int i = 0; i < n; ++i) {
                switch (sqlite3_column_type(stmt.get(), i)) {
                    case SQLITE_NULL: row.columns.emplace_back(nullptr); break;
                    case SQLITE_INTEGER: row.columns.emplace_back(std::int64_t{sqlite3_column_int64(stmt.get(), i)}); break;
                    default: {
                        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), i));
                        row.columns.emplace_back(std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), i))));
                    }
                }
            }
            rows.push_back(std::move(row));
        }
        changes_ = sqlite3_changes64(db_.get());
        return rows;
    }

    Status exec(std::string_view sql, const SqlParams& params) override {
        StmtHandle stmt = KX_TRY(prepare(sql, params));
        for (;;) {
            int rc = sqlite3_step(stmt.get());
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) return kxlib::fail(db_error(db_.get()));
        }
        changes_ = sqlite3_changes64(db_.get());
        return {};
    }

    std::int64_t changes() const override { return changes_; }

    Status commit() override {
        KX_CHECK(run(db_.get(), "COMMIT"));
        open_ = false;
        return {};
    }

    Status begin(bool write) {
        KX_CHECK(run(db_.get(), write ? "BEGIN IMMEDIATE" : "BEGIN"));
        open_ = true;
        return {};
    }

private:
    Result<StmtHandle> prepare(std::string_view sql, const SqlParams& params) {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK)
            return kxlib::fail(db_error(db_.get()));
        StmtHandle stmt(raw);
        for (std::size_t i = 0; i < params.size(); ++i) {
            int index = static_cast<int>(i + 1);
            int rc = std::visit(
                [&](const auto& v) -> int {
                    using V = std::decay_t<decltype(v)>;
                    if constexpr (std::is_same_v<V, std::nullptr_t>) return sqlite3_bind_null(raw, index);
                    else if constexpr (std::is_same_v<V, std::int64_t>) return sqlite3_bind_int64(raw, index, v);
                    else return sqlite3_bind_text64(raw, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
                },
                params[i]);
            if (rc != SQLITE_OK) return kxlib::fail(db_error(db_.get()));
        }
        return stmt;
    }

    SqliteStore& store_;
    DbHandle db_;
    bool open_ = false;
    std::int64_t changes_ = 0;
};

class SqliteStore final : public MetaStore {
public:
    explicit SqliteStore(std::string path) : path_(std::move(path)) {}

    Result<std::unique_ptr<Tx>> write() override { return begin(true); }
    Result<std::unique_ptr<Tx>> read() override { return begin(false); }

    Result<DbHandle> connect(bool create) {
        sqlite3* raw = nullptr;
        int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
        int rc = sqlite3_open_v2(path_.c_str(), &raw, flags, nullptr);
        DbHandle db(raw);
        if (rc != SQLITE_OK) return kxlib::fail(raw ? db_error(raw) : db_error("out of memory"));
        sqlite3_extended_result_codes(raw, 1);
        sqlite3_busy_timeout(raw, busy_timeout_ms);
        KX_CHECK(run(raw, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;"));
        return db;
    }

    void give_back(DbHandle db) {
        std::lock_guard lock(mutex_);
        if (idle_.size() < 16) idle_.push_back(std::move(db));
    }

private:
    Result<std::unique_ptr<Tx>> begin(bool write) {
        DbHandle db;
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                db = std::move(idle_.back());
                idle_.pop_back();
            }
        }
        if (!db) db = KX_TRY(connect(false));
        auto tx = std::make_unique<SqliteTx>(*this, std::move(db));
        KX_CHECK(tx->begin(write));
        return std::unique_ptr<Tx>(std::move(tx));
    }

    std::string path_;
    std::mutex mutex_;
    std::vector<DbHandle> idle_;
};

SqliteTx::~SqliteTx() {
    if (!db_) return;
    if (open_ && !run(db_.get(), "ROLLBACK")) return;  // a connection that cannot roll back is dropped
    store_.give_back(std::move(db_));
}

}  // namespace

Result<std::unique_ptr<MetaStore>> open_sqlite_meta_store(const std::string& path, bool create) {
    auto store = std::make_unique<SqliteStore>(path);
    // Opening once checks that the file is there (or creates it) and is a database.
    DbHandle db = KX_TRY(store->connect(create));
    KX_CHECK(run(db.get(), "SELECT count(*) FROM sqlite_master"));
    store->give_back(std::move(db));
    return std::unique_ptr<MetaStore>(std::move(store));
}

}  // namespace kxs
