#pragma once
// A consistent copy of a live SQLite database, through SQLite's online backup.
#include <cstdint>
#include <string>

#include "kxlib/error.h"

namespace kxs::store {

struct SnapshotSize {
    std::int64_t pages = 0;
    std::int64_t bytes = 0;
};

// Copies the database at `from` into a new database file `to` (which must not
// exist) in one read transaction of the source: the copy is the state after
// one commit, and the server's writers go on meanwhile. The copy is flushed
// to disk and closed on return.
kxlib::Result<SnapshotSize> snapshot_sqlite(const std::string& from, const std::string& to);

}  // namespace kxs::store
