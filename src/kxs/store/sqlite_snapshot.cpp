#include "kxs/store/sqlite_snapshot.h"

#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <thread>

#include "kxlib/platform/platform.h"

namespace kxs {

using kxlib::Result;
namespace {

constexpr int busy_timeout_ms = 60'000;

struct DbCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DbHandle = std::unique_ptr<sqlite3, DbCloser>;

std::string db_error(sqlite3* db, const std::string& path) {
    return "database error in " + path + ": " + sqlite3_errmsg(db);
}

Result<DbHandle> open_db(const std::string& path, int flags) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    DbHandle db(raw);
    if (rc != SQLITE_OK) return kxlib::fail(raw ? db_error(raw, path) : std::string("database error: out of memory"));
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, busy_timeout_ms);
    return db;
}

}  // namespace

Result<SnapshotSize> snapshot_sqlite(const std::string& from, const std::string& to) {
    if (kxlib::platform::exists(to)) return kxlib::fail("refusing to overwrite " + to);
    // Read-write like the server's own connections: a WAL database needs its
    // shared-memory file, which a read-only connection may not create.
    DbHandle source = KX_TRY(open_db(from, SQLITE_OPEN_READWRITE));
    DbHandle copy = KX_TRY(open_db(to, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
    if (sqlite3_exec(copy.get(), "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr) != SQLITE_OK)
        return kxlib::fail(db_error(copy.get(), to));

    sqlite3_backup* backup = sqlite3_backup_init(copy.get(), "main", source.get(), "main");
    if (!backup) return kxlib::fail(db_error(copy.get(), to));
    // All pages in one step: one read transaction, so other connections'
    // commits meanwhile neither restart the copy nor end up in it.
    int rc = SQLITE_OK;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_timeout_ms);
    for (;;) {
        rc = sqlite3_backup_step(backup, -1);
        if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) || std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    SnapshotSize size;
    size.pages = sqlite3_backup_pagecount(backup);
    int finished = sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE || finished != SQLITE_OK) {
        sqlite3* failed = rc == SQLITE_BUSY || rc == SQLITE_LOCKED ? source.get() : copy.get();
        return kxlib::fail(db_error(failed, failed == source.get() ? from : to));
    }

    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(copy.get(), "PRAGMA page_size", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
        size.bytes = size.pages * sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);

    // Closing reports a copy that could not be written out.
    sqlite3* raw = copy.release();
    if (sqlite3_close(raw) != SQLITE_OK) {
        std::string error = db_error(raw, to);
        sqlite3_close_v2(raw);
        return kxlib::fail(error);
    }
    return size;
}

}  // namespace kxs
