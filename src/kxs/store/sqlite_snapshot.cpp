#include "kxs/store/sqlite_snapshot.h"

#include <chrono>

#include "kxlib/platform/platform.h"
#include "kxs/store/sqlite_connection.h"

namespace kxs::store {

using kxlib::Result;
namespace sqlite = kxlib::sqlite;
namespace {

kxlib::Error error_in(const std::string& path, const kxlib::Error& error) {
    return kxlib::Error("database error in " + path + ": " + error, error.kind);
}

Result<sqlite::Database> open_db(const std::string& path, bool create) {
    auto db = open_sqlite_connection(path, create);
    if (!db) return std::unexpected(error_in(path, db.error()));
    return db;
}

}  // namespace

Result<SnapshotSize> snapshot_sqlite(const std::string& from, const std::string& to) {
    if (kxlib::platform::exists(to)) return kxlib::fail("refusing to overwrite " + to);
    // Read-write like the server's own connections: a WAL database needs its
    // shared-memory file, which a read-only connection may not create.
    sqlite::Database source = KX_TRY(open_db(from, false));
    sqlite::Database copy = KX_TRY(open_db(to, true));
    if (auto set = copy.exec("PRAGMA synchronous=FULL"); !set) return std::unexpected(error_in(to, set.error()));

    // All pages in one step: one read transaction, so other connections'
    // commits meanwhile neither restart the copy nor end up in it.
    auto pages = source.copy_into(copy, std::chrono::milliseconds(sqlite_busy_timeout_ms));
    if (!pages) return kxlib::fail("database error in " + pages.error());
    SnapshotSize size;
    size.pages = *pages;
    if (auto stmt = copy.prepare("PRAGMA page_size"); stmt && stmt->step().value_or(false))
        size.bytes = size.pages * stmt->column_int(0).value_or(0);

    // Closing reports a copy that could not be written out.
    if (auto closed = copy.close(); !closed) return std::unexpected(error_in(to, closed.error()));
    return size;
}

}  // namespace kxs::store
