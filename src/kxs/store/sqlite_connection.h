#pragma once
// A connection to the server's SQLite database as every part of the server
// opens it: waiting for other writers up to the busy timeout. Errors are
// SQLite's own words.
#include <string>

#include "kxlib/sqlite.h"

namespace kxs::store {

inline constexpr int sqlite_busy_timeout_ms = 60'000;

// Opens the database at the path; create makes the file when it is absent.
kxlib::Result<kxlib::sqlite::Database> open_sqlite_connection(const std::string& path, bool create);

}  // namespace kxs::store
