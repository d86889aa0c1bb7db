#pragma once
// The metadata store on PostgreSQL, for several server processes sharing one
// database.
//
// Writers that could meet are serialised across every process on the
// database by transaction-scoped advisory locks taken at the start of
// write(): the one write key exclusive for a whole-store writer (it runs
// alone, the guarantee SQLite's BEGIN IMMEDIATE gives), shared plus the
// scope's keys for a narrow one (write_scope.h). So a write transaction sees
// what every earlier writer of its keys committed. Write transactions run at
// READ COMMITTED on purpose: under REPEATABLE READ the snapshot would be taken
// by the statement that waits for the lock, before the previous writer's
// commit. A wait longer than the lock timeout ends in a
// clear "database is busy" error. read() is a REPEATABLE READ, READ ONLY
// snapshot and never waits for writers.
//
// Statements use positional "?" parameters, outside string literals; each is
// prepared once per connection. Integer columns read as integers, everything
// else as text, NULL as NULL.
#include <chrono>
#include <memory>
#include <string>

#include "kxs/store/meta_store.h"

namespace kxs::store {

struct PostgresOptions {
    // How long write() waits for the writer before it.
    std::chrono::milliseconds write_lock_timeout{60'000};
    // Idle connections kept for the next transaction.
    std::size_t idle_connections = 16;
    // How often a process holding the serving gate looks whether the
    // database still holds it for it (a restart ends the connection).
    std::chrono::milliseconds gate_check_period{1'000};
};

// Connects to the database the URL (postgresql://…) names. The database must
// compare text byte by byte (the "C" collation), as the SQLite store does;
// with create, it must not hold a repository yet.
kxlib::Result<std::unique_ptr<MetaStore>> open_postgres_meta_store(const std::string& url, bool create,
                                                                   PostgresOptions options = {});

// The URL without any password it holds (in its user part or as a
// "password" parameter): what may be stored or shown. Equal to the URL when
// it holds none.
std::string url_without_password(const std::string& url);

// "?" parameters numbered "$1", "$2", … outside quoted text, identifiers and
// comments; the count of parameters found.
struct NumberedSql {
    std::string text;
    std::size_t parameters = 0;
};
NumberedSql number_parameters(std::string_view sql);

}  // namespace kxs::store
