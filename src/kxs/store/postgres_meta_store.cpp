#include "kxs/store/postgres_meta_store.h"

#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kxs/request_log.h"

namespace kxs::store {

using kxlib::Result;
using kxlib::Status;
namespace {

// The key of the advisory lock every write transaction holds ("kxs_writ").
constexpr std::int64_t write_lock_key = 0x6b78735f77726974;
// The key of the advisory lock serving processes hold shared ("kxs_serv").
constexpr std::int64_t serving_key = 0x6b78735f73657276;
// A scope of more keys than this runs alone: each key is a lock, and the
// database's table of locks is shared by every transaction and bounded.
constexpr std::size_t narrow_key_limit = 256;
// Statements prepared per connection; statements past it run unprepared.
constexpr std::size_t prepared_limit = 1024;

// Type numbers of pg_type for the columns that read as integers.
constexpr Oid bool_oid = 16, int8_oid = 20, int2_oid = 21, int4_oid = 23, oid_oid = 26, numeric_oid = 1700;

struct ConnCloser {
    void operator()(PGconn* c) const { PQfinish(c); }
};
using ConnHandle = std::unique_ptr<PGconn, ConnCloser>;

struct ResultClearer {
    void operator()(PGresult* r) const { PQclear(r); }
};
using ResultHandle = std::unique_ptr<PGresult, ResultClearer>;

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

std::string connection_problem(PGconn* conn) { return trimmed(conn ? PQerrorMessage(conn) : "out of memory"); }

std::string connection_error(PGconn* conn) { return "database error: " + connection_problem(conn); }

// The password the URL holds, as written and as decoded; empty texts when none.
std::vector<std::string> url_passwords(const std::string& url) {
    std::vector<std::string> found;
    if (auto scheme = url.find("://"); scheme != std::string::npos) {
        std::size_t host = url.find_first_of("/?", scheme + 3);
        std::size_t at = url.rfind('@', host == std::string::npos ? url.size() : host);
        if (at != std::string::npos && at > scheme) {
            std::size_t colon = url.find(':', scheme + 3);
            if (colon != std::string::npos && colon < at) found.push_back(url.substr(colon + 1, at - colon - 1));
        }
    }
    char* problem = nullptr;
    if (PQconninfoOption* options = PQconninfoParse(url.c_str(), &problem)) {
        for (PQconninfoOption* o = options; o->keyword; ++o)
            if (std::string_view(o->keyword) == "password" && o->val && *o->val) found.emplace_back(o->val);
        PQconninfoFree(options);
    }
    if (problem) PQfreemem(problem);
    return found;
}

// libpq's texts may quote the part of the URL they stumbled on.
std::string without_password(std::string text, const std::string& url) {
    for (const std::string& password : url_passwords(url)) {
        if (password.empty()) continue;
        for (std::size_t at = 0; (at = text.find(password, at)) != std::string::npos; at += 3)
            text.replace(at, password.size(), "***");
    }
    return text;
}

// The server's words, without libpq's "ERROR:  " prefix, and a plain text for
// the failures callers can meet under load.
kxlib::Error result_error(PGconn* conn, const PGresult* result, std::chrono::milliseconds lock_timeout) {
    const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    const char* primary = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    std::string detail = primary ? std::string(primary) : connection_problem(conn);
    std::string code = state ? state : "";
    if (code == "55P03") {
        auto ms = lock_timeout.count();
        return "database is busy: another writer held the database for more than " +
               (ms % 1000 ? std::to_string(ms) + " ms" : std::to_string(ms / 1000) + " s");
    }
    if (code == "40001" || code == "40P01") return "database error: a concurrent transaction conflicted (" + detail + ")";
    return "database error: " + detail;
}

bool is_integer_type(Oid type) {
    return type == int8_oid || type == int4_oid || type == int2_oid || type == oid_oid || type == numeric_oid;
}

std::optional<std::int64_t> parse_integer(std::string_view text) {
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

SqlValue column_value(const PGresult* result, int row, int column) {
    if (PQgetisnull(result, row, column)) return nullptr;
    std::string_view text(PQgetvalue(result, row, column), static_cast<std::size_t>(PQgetlength(result, row, column)));
    Oid type = PQftype(result, column);
    if (type == bool_oid) return std::int64_t{text == "t"};
    // A numeric (sum() of integers) with a fraction or out of range stays text.
    if (is_integer_type(type))
        if (auto v = parse_integer(text)) return *v;
    return std::string(text);
}

// One connection with the statements prepared on it.
struct Connection {
    ConnHandle conn;
    std::unordered_map<std::string, std::string> prepared;  // SQL -> statement name
};

Result<std::unique_ptr<Connection>> connect_to(const std::string& url) {
    // Keywords before "dbname" are defaults the URL may change; those after it hold.
    const char* keywords[] = {"connect_timeout", "fallback_application_name", "dbname", "client_encoding", nullptr};
    const char* values[] = {"10", "kxs", url.c_str(), "UTF8", nullptr};
    ConnHandle conn(PQconnectdbParams(keywords, values, 1));
    if (!conn || PQstatus(conn.get()) != CONNECTION_OK)
        return kxlib::fail(without_password(connection_error(conn.get()), url));
    // The server's notices would go to standard error, the server's log, unasked.
    PQsetNoticeProcessor(conn.get(), [](void*, const char*) {}, nullptr);
    auto connection = std::make_unique<Connection>();
    connection->conn = std::move(conn);
    return connection;
}

class PostgresStore;

class PostgresTx final : public Tx {
public:
    PostgresTx(PostgresStore& store, std::unique_ptr<Connection> connection, bool reused)
        : store_(store), connection_(std::move(connection)), reused_(reused) {}
    ~PostgresTx() override;

    Result<std::vector<Row>> query(std::string_view sql, const SqlParams& params) override {
        ResultHandle result = KX_TRY(run(sql, params));
        std::vector<Row> rows;
        int count = PQntuples(result.get());
        int columns = PQnfields(result.get());
        rows.reserve(static_cast<std::size_t>(count));
        for (int r = 0; r < count; ++r) {
            Row row;
            row.columns.reserve(static_cast<std::size_t>(columns));
            for (int c = 0; c < columns; ++c) row.columns.push_back(column_value(result.get(), r, c));
            rows.push_back(std::move(row));
        }
        return rows;
    }

    Status exec(std::string_view sql, const SqlParams& params) override {
        KX_CHECK(run(sql, params));
        return {};
    }

    Dialect dialect() const override { return Dialect::PostgreSQL; }

    std::int64_t changes() const override { return changes_; }

    // PostgreSQL enforces every foreign key always and checks its pages as it
    // reads them; there is no file of its own to verify here.
    Result<std::vector<std::string>> integrity_problems() override { return std::vector<std::string>(); }

    Status commit() override {
        if (!deferred_begin_.empty()) return {};  // nothing ran
        ResultHandle result(PQexec(conn(), "COMMIT"));
        open_ = false;
        if (!result || PQresultStatus(result.get()) != PGRES_COMMAND_OK) return kxlib::fail(error(result.get()));
        // COMMIT of a transaction a failed statement spoiled answers "ROLLBACK".
        if (std::string_view(PQcmdStatus(result.get())) != "COMMIT")
            return kxlib::fail("database error: the transaction was rolled back");
        return {};
    }

    // A reader's BEGIN goes with its first statement, in one round trip (its
    // snapshot is taken by that statement either way). A writer's goes at
    // once: write() returns holding its locks.
    // flushed false: the commit does not wait for the database's log to reach the disk.
    Status begin(bool write, const WriteScope& scope, std::chrono::milliseconds lock_timeout, bool flushed) {
        lock_timeout_ = lock_timeout;
        if (!write) {
            deferred_begin_ = "BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY";
            return {};
        }
        narrow_ = !scope.is_whole() && scope.keys().size() <= narrow_key_limit;
        std::string sql = "BEGIN ISOLATION LEVEL READ COMMITTED; SET LOCAL lock_timeout = " +
                          std::to_string(lock_timeout.count()) + (flushed ? "" : "; SET LOCAL synchronous_commit = off") +
                          "; SELECT pg_advisory_xact_lock" +
                          (narrow_ ? "_shared" : "") + "(" + std::to_string(write_lock_key) + ")";
        if (narrow_) sql += lock_statements(scope.keys());
        ResultHandle result(PQexec(conn(), sql.c_str()));
        open_ = PQtransactionStatus(conn()) != PQTRANS_IDLE;
        ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return kxlib::fail(error(result.get()));
        return {};
    }

    Status serialize_on(const WriteScope& scope) override {
        if (!narrow_) return {};  // alone already
        std::vector<WriteScope::Key> fresh;
        for (const WriteScope::Key& key : scope.keys()) {
            if (std::binary_search(held_.begin(), held_.end(), key)) continue;
            if (!held_.empty() && key < held_.back())
                return kxlib::fail("database error: write keys taken out of order", kxlib::ErrorKind::Internal);
            fresh.push_back(key);
        }
        if (fresh.empty()) return {};
        ResultHandle result(PQexec(conn(), lock_statements(fresh).substr(2).c_str()));
        ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
        if (status != PGRES_TUPLES_OK) return kxlib::fail(error(result.get()));
        return {};
    }

    bool connection_ok() const { return PQstatus(connection_->conn.get()) == CONNECTION_OK; }
    std::unique_ptr<Connection> take_connection() { return std::move(connection_); }

private:
    // "; SELECT pg_advisory_xact_lock(kind, value)" for each key, in order:
    // one statement each, so that they are taken one after the other.
    std::string lock_statements(const std::vector<WriteScope::Key>& keys) {
        std::string sql;
        for (const WriteScope::Key& key : keys) {
            sql += "; SELECT pg_advisory_xact_lock(" + std::to_string(static_cast<std::int32_t>(key.kind)) + ", " +
                   std::to_string(key.value) + ")";
            held_.insert(std::upper_bound(held_.begin(), held_.end(), key), key);
        }
        return sql;
    }

    PGconn* conn() const { return connection_->conn.get(); }
    kxlib::Error error(const PGresult* result) const { return result_error(conn(), result, lock_timeout_); }

    Result<ResultHandle> run(std::string_view sql, const SqlParams& params) {
        std::string key(sql);
        NumberedSql numbered = number_parameters(sql);
        if (numbered.parameters != params.size())
            return kxlib::fail("database error: the statement takes " + std::to_string(numbered.parameters) +
                               " parameters, " + std::to_string(params.size()) + " given");
        std::vector<std::string> texts(params.size());
        std::vector<const char*> values(params.size(), nullptr);
        for (std::size_t i = 0; i < params.size(); ++i) {
            if (const auto* n = std::get_if<std::int64_t>(&params[i])) texts[i] = std::to_string(*n);
            else if (const auto* s = std::get_if<std::string>(&params[i])) texts[i] = *s;
            else continue;
            values[i] = texts[i].c_str();
        }
        int count = static_cast<int>(params.size());
        ResultHandle result;
        if (!deferred_begin_.empty()) {
            result = KX_TRY(begin_with(key, numbered, values));
        } else if (const std::string* name = KX_TRY(prepared_name(key, numbered))) {
            result.reset(PQexecPrepared(conn(), name->c_str(), count, values.data(), nullptr, nullptr, 0));
        } else {
            result.reset(PQexecParams(conn(), numbered.text.c_str(), count, nullptr, values.data(), nullptr, nullptr, 0));
        }
        ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return kxlib::fail(error(result.get()));
        // As in SQLite, only a statement that writes rows sets the count.
        std::string_view tag = PQcmdStatus(result.get());
        if (tag.starts_with("INSERT") || tag.starts_with("UPDATE") || tag.starts_with("DELETE")) {
            auto changed = parse_integer(PQcmdTuples(result.get()));
            changes_ = changed ? *changed : 0;
        }
        return result;
    }

    // The deferred BEGIN, then the statement (prepared first when new on this
    // connection). An idle connection the server closed meanwhile (a
    // restart) is replaced once, as nothing of the transaction ran yet.
    Result<ResultHandle> begin_with(const std::string& key, const NumberedSql& numbered,
                                    const std::vector<const char*>& values);

    Result<ResultHandle> pipelined_begin(const std::string& key, const NumberedSql& numbered,
                                         const std::vector<const char*>& values) {
        PGconn* c = conn();
        auto& prepared = connection_->prepared;
        std::string name;
        bool prepare = false;
        if (auto it = prepared.find(key); it != prepared.end()) {
            name = it->second;
        } else if (prepared.size() < prepared_limit) {
            name = "kx" + std::to_string(prepared.size() + 1);
            prepare = true;
        }
        const int count = static_cast<int>(values.size());
        bool sent = PQenterPipelineMode(c) == 1 &&
                    PQsendQueryParams(c, deferred_begin_.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) == 1 &&
                    (!prepare || PQsendPrepare(c, name.c_str(), numbered.text.c_str(), count, nullptr) == 1) &&
                    (name.empty() ? PQsendQueryParams(c, numbered.text.c_str(), count, nullptr, values.data(), nullptr,
                                                      nullptr, 0)
                                  : PQsendQueryPrepared(c, name.c_str(), count, values.data(), nullptr, nullptr, 0)) == 1 &&
                    PQpipelineSync(c) == 1;
        // One result per query, each followed by a null; then the sync.
        std::vector<ResultHandle> results;
        if (sent) {
            for (int i = 0, queries = prepare ? 3 : 2; i < queries; ++i) {
                results.emplace_back(PQgetResult(c));
                if (!results.back()) break;  // the connection failed
                while (PGresult* rest = PQgetResult(c)) PQclear(rest);
            }
            if (results.back()) ResultHandle(PQgetResult(c));
        }
        PQexitPipelineMode(c);
        open_ = PQtransactionStatus(c) != PQTRANS_IDLE;
        auto failed = [](const ResultHandle& r, ExecStatusType want) { return !r || PQresultStatus(r.get()) != want; };
        if (results.empty() || failed(results[0], PGRES_COMMAND_OK))
            return kxlib::fail(error(results.empty() ? nullptr : results[0].get()));
        deferred_begin_.clear();
        if (prepare) {
            if (results.size() < 2 || failed(results[1], PGRES_COMMAND_OK))
                return kxlib::fail(error(results.size() < 2 ? nullptr : results[1].get()));
            prepared.emplace(key, name);
        }
        if (results.size() < (prepare ? 3u : 2u)) return ResultHandle();
        return std::move(results.back());
    }

    // The statement's name on this connection, preparing it the first time;
    // null once the connection holds prepared_limit statements.
    Result<const std::string*> prepared_name(const std::string& key, const NumberedSql& numbered) {
        auto& prepared = connection_->prepared;
        if (auto it = prepared.find(key); it != prepared.end()) return &it->second;
        if (prepared.size() >= prepared_limit) return nullptr;
        std::string name = "kx" + std::to_string(prepared.size() + 1);
        ResultHandle result(
            PQprepare(conn(), name.c_str(), numbered.text.c_str(), static_cast<int>(numbered.parameters), nullptr));
        if (!result || PQresultStatus(result.get()) != PGRES_COMMAND_OK) return kxlib::fail(error(result.get()));
        return &prepared.emplace(key, std::move(name)).first->second;
    }

    PostgresStore& store_;
    std::unique_ptr<Connection> connection_;
    bool reused_;                 // taken from the idle connections
    std::string deferred_begin_;  // a reader's BEGIN, until its first statement
    bool open_ = false;
    bool narrow_ = false;
    std::vector<WriteScope::Key> held_;  // sorted
    std::int64_t changes_ = 0;
    std::chrono::milliseconds lock_timeout_{0};
};

class PostgresStore final : public MetaStore {
public:
    PostgresStore(std::string url, PostgresOptions options) : url_(std::move(url)), options_(options) {}

    using MetaStore::write;
    Result<std::unique_ptr<Tx>> write(const WriteScope& scope) override { return begin(true, scope); }
    // The commit returns before the database has flushed its log (it flushes
    // it within a fraction of a second, and with the next commit that waits).
    Result<std::unique_ptr<Tx>> write_unflushed(const WriteScope& scope) override {
        return begin(true, scope, false);
    }
    Result<std::unique_ptr<Tx>> read() override { return begin(false, WriteScope::whole()); }

    Result<std::unique_ptr<Connection>> connect() { return connect_to(url_); }

    void give_back(std::unique_ptr<Connection> connection) {
        std::lock_guard lock(mutex_);
        if (idle_.size() < options_.idle_connections) idle_.push_back(std::move(connection));
    }

    Result<std::unique_ptr<ServingGate>> serving_gate() override;

private:
    Result<std::unique_ptr<Tx>> begin(bool write, const WriteScope& scope, bool flushed = true) {
        std::unique_ptr<Connection> connection;
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                connection = std::move(idle_.back());
                idle_.pop_back();
            }
        }
        bool reused = connection != nullptr;
        if (!connection) connection = KX_TRY(connect());
        auto tx = std::make_unique<PostgresTx>(*this, std::move(connection), reused);
        auto begun = tx->begin(write, scope, options_.write_lock_timeout, flushed);
        // An idle connection the server closed meanwhile (a restart) is replaced once.
        if (!begun && reused && !tx->connection_ok()) {
            tx = std::make_unique<PostgresTx>(*this, KX_TRY(connect()), false);
            begun = tx->begin(write, scope, options_.write_lock_timeout, flushed);
        }
        if (!begun) return kxlib::fail(begun.error());
        return std::unique_ptr<Tx>(std::move(tx));
    }

    std::string url_;
    PostgresOptions options_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Connection>> idle_;
};

// The gate is a session-level advisory lock on a connection of its own, held
// for the life of the process: the database lets go of it when the process's
// connection ends, also when the process dies. It also lets go when the
// database restarts while the process goes on serving; so a serving process
// keeps its share: a thread looks at the connection every check period and,
// once it has ended, connects again and takes the gate shared again.
class PostgresGate final : public ServingGate {
public:
    PostgresGate(std::string url, std::unique_ptr<Connection> connection, std::chrono::milliseconds check_period)
        : url_(std::move(url)), connection_(std::move(connection)), check_period_(check_period) {}
    ~PostgresGate() override { stop_watching(); }

    Result<bool> try_exclusive() override {
        std::lock_guard lock(mutex_);
        if (exclusive_) return true;
        exclusive_ = KX_TRY(ask(*connection_, "SELECT pg_try_advisory_lock(" + std::to_string(serving_key) + ")"));
        return exclusive_;
    }

    Status lock_shared() override {
        {
            std::lock_guard lock(mutex_);
            if (!shared_) KX_CHECK(ask(*connection_, "SELECT pg_advisory_lock_shared(" + std::to_string(serving_key) + ")"));
            shared_ = true;
            if (exclusive_) KX_CHECK(ask(*connection_, "SELECT pg_advisory_unlock(" + std::to_string(serving_key) + ")"));
            exclusive_ = false;
        }
        return {};
    }

    void keep_shared() override {
        std::lock_guard lock(mutex_);
        if (watcher_.joinable() || !shared_) return;
        stopping_ = false;
        try {
            watcher_ = std::thread([this] { watch(); });
        } catch (const std::system_error& e) {
            log_line(std::string("the serving lock is not watched: ") + e.what());
        }
    }

    Status unlock() override {
        stop_watching();
        std::lock_guard lock(mutex_);
        if (shared_ || exclusive_) KX_CHECK(ask(*connection_, "SELECT pg_advisory_unlock_all()"));
        shared_ = exclusive_ = false;
        return {};
    }

private:
    // Runs a statement yielding one boolean (or void, read as false).
    static Result<bool> ask(Connection& connection, const std::string& sql) {
        PGconn* conn = connection.conn.get();
        ResultHandle result(PQexec(conn, sql.c_str()));
        if (!result || PQresultStatus(result.get()) != PGRES_TUPLES_OK)
            return kxlib::fail(result_error(conn, result.get(), std::chrono::milliseconds(0)));
        return PQntuples(result.get()) == 1 && std::string_view(PQgetvalue(result.get(), 0, 0)) == "t";
    }

    void stop_watching() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        stopped_.notify_all();
        if (watcher_.joinable()) watcher_.join();
    }

    // Reading what the server sent finds a connection it closed; nothing is
    // sent, so a live connection costs the database nothing.
    bool connection_alive() {
        PGconn* conn = connection_->conn.get();
        return PQconsumeInput(conn) == 1 && PQstatus(conn) == CONNECTION_OK;
    }

    void watch() {
        std::unique_lock lock(mutex_);
        bool lost = false, refused = false;
        while (!stopped_.wait_for(lock, check_period_, [&] { return stopping_; })) {
            if (connection_alive()) continue;
            if (!lost) log_line("the database connection holding this process's serving lock ended; taking the lock again");
            lost = true;
            lock.unlock();  // connecting may take a while; stopping need not wait for it
            auto connection = connect_to(url_);
            Result<bool> taken = connection ? ask(**connection, "SELECT pg_try_advisory_lock_shared(" +
                                                                    std::to_string(serving_key) + ")")
                                            : Result<bool>(kxlib::fail(connection.error()));
            lock.lock();
            if (taken && *taken) {
                connection_ = std::move(*connection);
                log_line("the serving lock is held again");
                lost = refused = false;
            } else if (taken && !refused) {
                log_line("the serving lock is held by a process that must be alone (an upgrade?); trying again");
                refused = true;
            }
        }
    }

    const std::string url_;
    std::mutex mutex_;  // over the connection and the flags
    std::unique_ptr<Connection> connection_;
    const std::chrono::milliseconds check_period_;
    bool shared_ = false;
    bool exclusive_ = false;
    bool stopping_ = false;
    std::condition_variable stopped_;
    std::thread watcher_;
};

Result<std::unique_ptr<ServingGate>> PostgresStore::serving_gate() {
    auto connection = KX_TRY(connect());
    // Waiting for the gate is not bounded by the writers' lock timeout.
    ResultHandle set(PQexec(connection->conn.get(), "SET lock_timeout = 0"));
    if (!set || PQresultStatus(set.get()) != PGRES_COMMAND_OK)
        return kxlib::fail(result_error(connection->conn.get(), set.get(), std::chrono::milliseconds(0)));
    return std::unique_ptr<ServingGate>(
        std::make_unique<PostgresGate>(url_, std::move(connection), options_.gate_check_period));
}

Result<ResultHandle> PostgresTx::begin_with(const std::string& key, const NumberedSql& numbered,
                                            const std::vector<const char*>& values) {
    auto result = pipelined_begin(key, numbered, values);
    if (!result && reused_ && !connection_ok()) {
        connection_ = KX_TRY(store_.connect());
        reused_ = false;
        result = pipelined_begin(key, numbered, values);
    }
    return result;
}

PostgresTx::~PostgresTx() {
    if (!connection_) return;
    if (open_) ResultHandle(PQexec(conn(), "ROLLBACK"));
    // A connection that is broken, still inside a transaction or still in
    // pipeline mode is dropped.
    if (!connection_ok() || PQtransactionStatus(conn()) != PQTRANS_IDLE || PQpipelineStatus(conn()) != PQ_PIPELINE_OFF)
        return;
    store_.give_back(std::move(connection_));
}

}  // namespace

std::string url_without_password(const std::string& url) {
    std::string out = url;
    const std::size_t scheme = out.find("://");
    if (scheme == std::string::npos) return out;
    std::size_t authority_end = out.find_first_of("/?", scheme + 3);
    if (authority_end == std::string::npos) authority_end = out.size();
    std::size_t at = out.rfind('@', authority_end);
    if (at != std::string::npos && at > scheme) {
        std::size_t colon = out.find(':', scheme + 3);
        if (colon < at) out.erase(colon, at - colon);
    }
    const std::size_t query = out.find('?');
    if (query == std::string::npos) return out;
    std::string kept;
    for (std::size_t start = query + 1; start <= out.size();) {
        std::size_t end = std::min(out.find('&', start), out.size());
        std::string_view parameter(out.data() + start, end - start);
        if (!parameter.starts_with("password=") && !parameter.empty()) {
            kept += kept.empty() ? "?" : "&";
            kept += parameter;
        }
        start = end + 1;
    }
    return out.substr(0, query) + kept;
}

NumberedSql number_parameters(std::string_view sql) {
    NumberedSql out;
    out.text.reserve(sql.size() + 16);
    for (std::size_t i = 0; i < sql.size(); ++i) {
        char c = sql[i];
        auto copy_until = [&](std::string_view end) {
            std::size_t stop = sql.find(end, i + 1);
            stop = stop == std::string_view::npos ? sql.size() : stop + end.size();
            out.text.append(sql.substr(i, stop - i));
            i = stop - 1;
        };
        if (c == '\'') copy_until("'");  // a doubled '' is two literals back to back
        else if (c == '"') copy_until("\"");
        else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') copy_until("\n");
        else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') copy_until("*/");
        else if (c == '?') out.text += "$" + std::to_string(++out.parameters);
        else out.text += c;
    }
    return out;
}

Result<std::unique_ptr<MetaStore>> open_postgres_meta_store(const std::string& url, bool create,
                                                            PostgresOptions options) {
    auto store = std::make_unique<PostgresStore>(url, options);
    auto connection = KX_TRY(store->connect());
    PGconn* conn = connection->conn.get();
    // Text must compare byte by byte, as in the SQLite store: prefix range scans
    // and every ORDER BY depend on it. Asked of the collation itself, since a
    // database may take it from libc or from ICU.
    ResultHandle result(PQexec(conn,
                               "SELECT datcollate, 'B' < 'a' AND 'a-b' < 'a0' AND 'Z' < '_', "
                               "to_regclass('meta') IS NOT NULL FROM pg_database WHERE datname = current_database()"));
    if (!result || PQresultStatus(result.get()) != PGRES_TUPLES_OK || PQntuples(result.get()) != 1)
        return kxlib::fail(result_error(conn, result.get(), options.write_lock_timeout));
    std::string collation = PQgetvalue(result.get(), 0, 0);
    bool byte_order = std::string_view(PQgetvalue(result.get(), 0, 1)) == "t";
    bool has_repository = std::string_view(PQgetvalue(result.get(), 0, 2)) == "t";
    if (!byte_order)
        return kxlib::fail("the database does not compare text byte by byte (collation " + collation +
                           "); create it with LOCALE_PROVIDER libc LC_COLLATE 'C' TEMPLATE template0");
    if (create && has_repository) return kxlib::fail("the database already holds a kxs repository");
    store->give_back(std::move(connection));
    return std::unique_ptr<MetaStore>(std::move(store));
}

}  // namespace kxs::store
