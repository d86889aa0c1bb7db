#include "kxlib/stores.h"

#include <utility>

#include "kxlib/layout.h"
#include "kxlib/platform/local_io.h"
#include "kxlib/platform/platform.h"

namespace kxlib {

namespace {

constexpr const char* ticket_table = R"(
            create table if not exists login_ticket (
                id      integer primary key,
                port    text not null,
                user    text not null,
                uid    text not null
            )
        )";

constexpr const char* history_table = R"(
            create table if not exists login_history (
                id          integer primary key,
                port        text not null,
                user        text,
                workspace   text,
                is_default  i64
            )
        )";

constexpr int busy_timeout_ms = 5000;

Result<sqlite::Database> open_store(std::string_view key, const char* create_table) {
    auto path = config_path(key);
    if (!path) return std::unexpected(std::move(path.error()));
    // The names are plain file paths even though URI names are enabled: keep a
    // relative path from being read as a "file:" URI.
    std::string name = platform::is_absolute_path(*path) ? *path : "./" + *path;
    // Tickets are secrets: create the file owner-only before SQLite opens it
    // (SQLite gives its journal files the same mode). When this fails, SQLite's
    // own open below reports the problem.
    (void)platform::create_private_file(name);

    auto db = sqlite::Database::open(name, sqlite::Database::default_flags());
    if (!db) return fail(std::move(db.error()));
    if (auto set = db->set_busy_timeout(busy_timeout_ms); !set) return fail(std::move(set.error()));
    if (auto made = db->exec(create_table); !made) return fail(std::move(made.error()));
    return std::move(*db);
}

Result<TicketRow> read_ticket(const sqlite::Statement& row) {
    TicketRow out;
    out.id = KX_TRY(row.column_int(0));
    out.port = KX_TRY(row.column_text(1));
    out.user = KX_TRY(row.column_text(2));
    out.uid = KX_TRY(row.column_text(3));
    return out;
}

Result<HistoryRow> read_history(const sqlite::Statement& row) {
    HistoryRow out;
    out.id = KX_TRY(row.column_int(0));
    out.port = KX_TRY(row.column_text(1));
    out.user = KX_TRY(row.column_text(2));
    out.workspace = KX_TRY(row.column_text(3));
    out.is_default = KX_TRY(row.column_int(4));
    return out;
}

Result<std::optional<TicketRow>> query_ticket(sqlite::Database& db, std::string_view port, std::string_view user) {
    auto stmt = KX_TRY(db.prepare("select * from login_ticket where port=(?1) and user=(?2)"));
    KX_CHECK(stmt.bind_text(1, port));
    KX_CHECK(stmt.bind_text(2, user));
    if (!KX_TRY(stmt.step())) return std::optional<TicketRow>();
    return std::optional<TicketRow>(KX_TRY(read_ticket(stmt)));
}

Result<std::optional<HistoryRow>> query_default_login(sqlite::Database& db) {
    auto stmt = KX_TRY(db.prepare("select * from login_history where is_default=1"));
    if (!KX_TRY(stmt.step())) return std::optional<HistoryRow>();
    return std::optional<HistoryRow>(KX_TRY(read_history(stmt)));
}

Result<bool> history_has(sqlite::Database& db, std::string_view port, std::string_view user,
                         std::string_view workspace) {
    auto stmt = KX_TRY(db.prepare("select id from login_history where port=(?1) and user=(?2) and workspace=(?3)"));
    KX_CHECK(stmt.bind_text(1, port));
    KX_CHECK(stmt.bind_text(2, user));
    KX_CHECK(stmt.bind_text(3, workspace));
    return stmt.step();
}

// Runs a statement that returns no rows.
Status run(sqlite::Statement& stmt) {
    KX_CHECK(stmt.step());
    return {};
}

// Updates the uid of the (port, user) rows, or adds a row when there is none.
// A failed lookup fails the write rather than adding a second row.
Status write_ticket(sqlite::Database& db, std::string_view port, std::string_view user, std::string_view uid) {
    if (KX_TRY(query_ticket(db, port, user))) {
        auto stmt = KX_TRY(db.prepare("update login_ticket set uid=(?3) where port=(?1) and user=(?2)"));
        KX_CHECK(stmt.bind_text(1, port));
        KX_CHECK(stmt.bind_text(2, user));
        KX_CHECK(stmt.bind_text(3, uid));
        return run(stmt);
    }
    auto stmt = KX_TRY(db.prepare("insert into login_ticket values (?1, ?2, ?3, ?4)"));
    KX_CHECK(stmt.bind_null(1));
    KX_CHECK(stmt.bind_text(2, port));
    KX_CHECK(stmt.bind_text(3, user));
    KX_CHECK(stmt.bind_text(4, uid));
    return run(stmt);
}

}  // namespace

Result<TicketStore> open_ticket_store() {
    auto db = open_store("c_login_ticket", ticket_table);
    if (!db) return std::unexpected(std::move(db.error()));
    return TicketStore{std::move(*db)};
}

Result<HistoryStore> open_history_store() {
    auto db = open_store("c_login_history", history_table);
    if (!db) return std::unexpected(std::move(db.error()));
    return HistoryStore{std::move(*db)};
}

std::optional<TicketRow> find_ticket(TicketStore& store, std::string_view port, std::string_view user) {
    auto row = query_ticket(store.db, port, user);
    if (!row) return std::nullopt;
    return std::move(*row);
}

// The lookup and the write of each operation run in one immediate
// transaction: logins from several processes at once leave one ticket row
// per (port, user), one history row per (port, user, workspace) and one
// default login.
Status save_ticket(TicketStore& store, std::string_view port, std::string_view user, std::string_view uid) {
    auto transaction = KX_TRY(sqlite::ImmediateTransaction::begin(store.db));
    KX_CHECK(write_ticket(store.db, port, user, uid));
    return transaction.commit();
}

Result<std::int64_t> count_history(HistoryStore& store) {
    auto stmt = KX_TRY(store.db.prepare("select count(*) from login_history"));
    if (!KX_TRY(stmt.step())) return fail("no row from select count(*)");
    return stmt.column_int(0);
}

std::optional<HistoryRow> find_default_login(HistoryStore& store) {
    auto row = query_default_login(store.db);
    if (!row) return std::nullopt;
    return std::move(*row);
}

namespace {

// Adds (port, user, workspace) unless present; the first row of an empty
// store becomes the default.
Status write_login(HistoryStore& store, std::string_view port, std::string_view user, std::string_view workspace) {
    const std::int64_t count = KX_TRY(count_history(store));
    const std::int64_t is_default = count == 0 ? 1 : 0;
    if (KX_TRY(history_has(store.db, port, user, workspace))) return {};
    auto stmt = KX_TRY(store.db.prepare("insert into login_history values (?1, ?2, ?3, ?4, ?5)"));
    KX_CHECK(stmt.bind_null(1));
    KX_CHECK(stmt.bind_text(2, port));
    KX_CHECK(stmt.bind_text(3, user));
    KX_CHECK(stmt.bind_text(4, workspace));
    KX_CHECK(stmt.bind_int(5, is_default));
    return run(stmt);
}

}  // namespace

Status record_login(HistoryStore& store, std::string_view port, std::string_view user, std::string_view workspace) {
    auto transaction = KX_TRY(sqlite::ImmediateTransaction::begin(store.db));
    KX_CHECK(write_login(store, port, user, workspace));
    return transaction.commit();
}

}  // namespace kxlib
