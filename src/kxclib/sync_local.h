#pragma once
// Local-file decisions of a sync: whether a local copy may be overwritten.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kxclib/local_paths.h"
#include "kxlib/error.h"
#include "kxlib/platform/platform.h"

namespace kxclib {

// The local state a skip decision was taken on; the finaliser checks that it
// still holds before it replaces or deletes the file.
struct LocalState {
    bool exists = false;
    std::int64_t mtime_ms = 0;
};

struct SkipDecision {
    bool skip = false;
    // Logged after the client path when the file is kept; empty otherwise.
    std::string_view warning;
    LocalState seen;
};

// The metadata lookup of the local file (an error when it does not exist or
// cannot be read) against the time the server remembers for it.
SkipDecision decide_skip(const kxlib::Result<kxlib::platform::FileInfo>& local,
                         std::optional<std::int64_t> local_mod_time);

// The local state of a path now, in the terms of LocalState.
LocalState current_state(const std::string& path);

}  // namespace kxclib
