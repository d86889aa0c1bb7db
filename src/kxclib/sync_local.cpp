/*
 * Decides from a local file's metadata whether sync keeps it, and reads a path's present existence
 * and modification time for the finaliser's recheck.
 */
#include "kxclib/sync_local.h"

namespace kxclib {

namespace platform = kxlib::platform;

SkipDecision decide_skip(const kxlib::Result<platform::FileInfo>& local,
                         std::optional<std::int64_t> local_mod_time) {
    // A failed lookup counts as missing: no skip, nothing seen.
    if (!local || local->kind == platform::FileKind::Missing) return {};
    SkipDecision d;
    d.seen = {true, local->mtime_ms};
    if (!local_mod_time) {
        d.skip = true;
        d.warning = " -- different local file exists, ignore";
    } else if (*local_mod_time != local->mtime_ms) {
        d.skip = true;
        d.warning = " -- local file has been modified, ignore";
    }
    return d;
}

LocalState current_state(const std::string& path) {
    auto info = platform::file_info(path);
    if (!info) return {};
    return {true, info->mtime_ms};
}

}  // namespace kxclib
