#include "kxclib/sync_local.h"

namespace kxclib {

namespace platform = kxlib::platform;

SkipDecision decide_skip(const kxlib::Result<platform::FileInfo>& local,
                         std::optional<std::int64_t> local_mod_time) {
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

std::string temporary_path(const std::string& path) {
    std::string candidate = path + ".kxt";
    for (std::uint64_t n = 0; platform::link_info(candidate).has_value(); ++n)
        candidate = path + ".kxt" + std::to_string(n);
    return candidate;
}

kxlib::Status check_client_path(std::string_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..")
            return kxlib::fail(std::string(path) + " -- client path contains a \"..\" component, refused");
        start = end + 1;
    }
    return {};
}

LocalState current_state(const std::string& path) {
    auto info = platform::file_info(path);
    if (!info) return {};
    return {true, info->mtime_ms};
}

}  // namespace kxclib
