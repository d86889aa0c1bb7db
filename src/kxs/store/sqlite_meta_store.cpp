// The SQLite backend of MetaStore: a pool of connections, each keeping the
// statements it ran prepared, and every setting SQLite needs in one place.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "kxlib/sqlite.h"
#include "kxs/store/meta_store.h"
#include "kxs/store/sqlite_connection.h"

namespace kxs::store {

using kxlib::Result;
using kxlib::Status;
namespace sqlite = kxlib::sqlite;
namespace {

// Connections kept open between transactions, each with its statement cache.
constexpr std::size_t idle_connections = 16;

// The page cache of a write transaction, in KiB. SQLite's default (2 MiB)
// makes a transaction that writes more than that spill its changed pages to
// the log and read them back, over and over: a submit of a million files
// into indexes of random keys (digests) did little else. The cache fills
// only as far as a transaction touches pages, and is cut back to the default
// when the transaction ends, so readers (a sync) and small writers use no
// more memory than before.
constexpr std::int64_t writer_cache_kib = 256 * 1024;

// SQLite's words, marked as the database's.
// Every failure of the database is the server's own: its words go to the
// server's log, never to a client (see serve_request).
kxlib::Error db_error(const kxlib::Error& error) {
    return kxlib::Error("database error: " + error, kxlib::ErrorKind::Internal);
}

template <class T>
Result<T> marked(Result<T> result) {
    if (!result) return std::unexpected(db_error(result.error()));
    return result;
}

Status bind(sqlite::Statement& stmt, const SqlParams& params) {
    for (std::size_t i = 0; i < params.size(); ++i) {
        int index = static_cast<int>(i + 1);
        Status bound = std::visit(
            [&](const auto& v) -> Status {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, std::nullptr_t>) return stmt.bind_null(index);
                else if constexpr (std::is_same_v<V, std::int64_t>) return stmt.bind_int(index, v);
                else return stmt.bind_text(index, v);
            },
            params[i]);
        KX_CHECK(bound);
    }
    return {};
}

Row read_row(const sqlite::Statement& stmt) {
    Row row;
    int n = stmt.column_count();
    row.columns.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        switch (stmt.column_type(i)) {
            case sqlite::ColumnType::Null: row.columns.emplace_back(nullptr); break;
            case sqlite::ColumnType::Integer: row.columns.emplace_back(*stmt.column_int(i)); break;
            default: row.columns.emplace_back(stmt.column_as_text(i));
        }
    }
    return row;
}

// The writers of one process, one at a time. (A condition variable rather
// than std::timed_mutex: the thread sanitizer does not see the timed lock
// glibc gives the latter, and would report every unlock.)
class WriterQueue {
public:
    // Waits up to `limit` for the turn; false when it did not come.
    bool take(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        if (!free_.wait_for(lock, limit, [this] { return !busy_; })) return false;
        busy_ = true;
        return true;
    }
    void give_back() {
        {
            std::lock_guard lock(mutex_);
            busy_ = false;
        }
        free_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable free_;
    bool busy_ = false;
};

// A writer's turn, given back when released or dropped.
class WriterTurn {
public:
    WriterTurn() = default;
    explicit WriterTurn(WriterQueue* queue) : queue_(queue) {}
    WriterTurn(WriterTurn&& other) noexcept : queue_(std::exchange(other.queue_, nullptr)) {}
    WriterTurn& operator=(WriterTurn&&) = delete;
    ~WriterTurn() { release(); }
    void release() {
        if (queue_) std::exchange(queue_, nullptr)->give_back();
    }

private:
    WriterQueue* queue_ = nullptr;
};

class SqliteStore;

class SqliteTx final : public Tx {
public:
    SqliteTx(SqliteStore& store, sqlite::Database db, WriterTurn turn)
        : store_(store), db_(std::move(db)), turn_(std::move(turn)) {}
    ~SqliteTx() override;

    // A writer's cache (see writer_cache_kib), set back when the transaction ends.
    Status widen_cache() {
        wide_cache_ = true;
        return marked(db_.exec("PRAGMA cache_size=-" + std::to_string(writer_cache_kib)));
    }

    // This connection's commits stop waiting for the disk (synchronous=NORMAL:
    // in WAL mode the log is still flushed before every checkpoint, and by the
    // next FULL commit of any connection) until the transaction ends. SQLite
    // takes the setting only between transactions, and per connection.
    Status flush_lazily() {
        lazy_ = true;
        return marked(db_.exec("PRAGMA synchronous=NORMAL"));
    }

    Status begin(bool write) {
        tx_.emplace(KX_TRY(marked(sqlite::Transaction::begin(db_, write ? sqlite::Begin::Immediate
                                                                          : sqlite::Begin::Deferred))));
        return {};
    }

    Result<std::vector<Row>> query(std::string_view sql, const SqlParams& params) override {
        auto stmt = KX_TRY(marked(db_.cached(sql)));
        KX_CHECK(marked(bind(*stmt, params)));
        std::vector<Row> rows;
        while (KX_TRY(marked(stmt->step()))) rows.push_back(read_row(*stmt));
        changes_ = db_.changes();
        return rows;
    }

    Status exec(std::string_view sql, const SqlParams& params) override {
        auto stmt = KX_TRY(marked(db_.cached(sql)));
        KX_CHECK(marked(bind(*stmt, params)));
        while (KX_TRY(marked(stmt->step()))) {
        }
        changes_ = db_.changes();
        return {};
    }

    Dialect dialect() const override { return Dialect::SQLite; }

    std::int64_t changes() const override { return changes_; }

    Status commit() override {
        if (!tx_) return kxlib::fail("database error: no transaction to commit");
        Status committed = marked(tx_->commit());
        turn_.release();
        return committed;
    }

    // The file's pages and indexes, and its foreign keys (which SQLite
    // enforces only on connections that ask).
    Result<std::vector<std::string>> integrity_problems() override {
        std::vector<std::string> problems;
        for (const Row& r : KX_TRY(query("PRAGMA integrity_check", {})))
            if (r.text(0) != "ok") problems.push_back(r.text(0));
        for (const Row& r : KX_TRY(query("PRAGMA foreign_key_check", {})))
            problems.push_back("dangling reference in table " + r.text(0));
        return problems;
    }

private:
    SqliteStore& store_;
    sqlite::Database db_;
    std::optional<sqlite::Transaction> tx_;  // refers to db_
    std::int64_t changes_ = 0;
    bool lazy_ = false;  // flush_lazily() ran: the connection is set back before it is reused
    bool wide_cache_ = false;  // widen_cache() ran: likewise
    WriterTurn turn_;  // a writer's turn, held until it ends
};

class SqliteStore final : public MetaStore {
public:
    explicit SqliteStore(std::string path) : path_(std::move(path)) {}

    using MetaStore::write;
    // One writer at a time whatever the scope.
    Result<std::unique_ptr<Tx>> write(const WriteScope&) override { return begin(true); }
    Result<std::unique_ptr<Tx>> write_unflushed(const WriteScope&) override { return begin(true, false); }
    Result<std::unique_ptr<Tx>> read() override { return begin(false); }

    Result<sqlite::Database> connect(bool create) {
        auto db = KX_TRY(marked(open_sqlite_connection(path_, create)));
        KX_CHECK(marked(db.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;")));
        return db;
    }

    // The cache size of a connection between write transactions: SQLite's
    // own (PRAGMA cache_size), read when the store opens.
    std::int64_t default_cache = -2000;

    void give_back(sqlite::Database db) {
        std::lock_guard lock(mutex_);
        if (idle_.size() < idle_connections) idle_.push_back(std::move(db));
    }

private:
    Result<std::unique_ptr<Tx>> begin(bool write, bool flushed = true) {
        std::optional<sqlite::Database> db;
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                db.emplace(std::move(idle_.back()));
                idle_.pop_back();
            }
        }
        if (!db) db.emplace(KX_TRY(connect(false)));
        // The writers of this process wait for their turn here rather than in
        // SQLite's busy handler, which polls with sleeps of up to 100 ms; that
        // is left to other processes writing (kxs check, backup). A turn that
        // does not come within the busy timeout leaves the wait to SQLite, so
        // the outcome is what it was without the queue.
        const auto limit = std::chrono::milliseconds(sqlite_busy_timeout_ms);
        WriterTurn turn(write && writers_.take(limit) ? &writers_ : nullptr);
        auto tx = std::make_unique<SqliteTx>(*this, std::move(*db), std::move(turn));
        if (!flushed) KX_CHECK(tx->flush_lazily());
        if (write) KX_CHECK(tx->widen_cache());
        KX_CHECK(tx->begin(write));
        return std::unique_ptr<Tx>(std::move(tx));
    }

    std::string path_;
    std::mutex mutex_;
    std::vector<sqlite::Database> idle_;
    WriterQueue writers_;
};

SqliteTx::~SqliteTx() {
    bool ended = !tx_ || !tx_->is_open();
    if (!ended && !tx_->rollback()) return;  // a connection that cannot roll back is dropped
    tx_.reset();
    if (lazy_ && !db_.exec("PRAGMA synchronous=FULL")) return;  // nor one that might not flush again
    // Setting it back also frees the pages above it.
    if (wide_cache_ && !db_.exec("PRAGMA cache_size=" + std::to_string(store_.default_cache))) return;
    store_.give_back(std::move(db_));
}

}  // namespace

Result<sqlite::Database> open_sqlite_connection(const std::string& path, bool create) {
    int flags = create ? sqlite::Database::create_flags() : sqlite::Database::existing_flags();
    auto db = KX_TRY(sqlite::Database::open(path, flags));
    KX_CHECK(db.set_busy_timeout(sqlite_busy_timeout_ms));
    return db;
}

Result<std::unique_ptr<MetaStore>> open_sqlite_meta_store(const std::string& path, bool create) {
    auto store = std::make_unique<SqliteStore>(path);
    // Opening once checks that the file is there (or creates it) and is a database.
    sqlite::Database db = KX_TRY(store->connect(create));
    KX_CHECK(marked(db.exec("SELECT count(*) FROM sqlite_master")));
    {
        auto stmt = KX_TRY(marked(db.prepare("PRAGMA cache_size")));
        if (KX_TRY(marked(stmt.step()))) store->default_cache = KX_TRY(marked(stmt.column_int(0)));
    }
    store->give_back(std::move(db));
    return std::unique_ptr<MetaStore>(std::move(store));
}

}  // namespace kxs::store
