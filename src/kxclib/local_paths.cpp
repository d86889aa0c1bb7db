#include "kxclib/local_paths.h"

#include <cstdint>

#include "kxlib/platform/downloads.h"
#include "kxlib/platform/platform.h"
#include "kxlib/text.h"

namespace kxclib {

namespace {

// The "." or ".." component of a normalised path, if any.
std::optional<LocalPathFault> dot_component(std::string_view path) {
    std::optional<LocalPathFault> found;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = path.find('/', start);
        std::string_view part = path.substr(start, end == std::string_view::npos ? end : end - start);
        if (part == "..") return LocalPathFault::ParentComponent;
        if (part == "." && !found) found = LocalPathFault::CurrentComponent;
        if (end == std::string_view::npos) return found;
        start = end + 1;
    }
}

// White space trimmed at both ends and every backslash turned into "/", as
// request texts are normalised.
std::string normalised(std::string_view path) {
    std::string out(kxlib::trim_white_space(path));
    for (char& c : out)
        if (c == '\\') c = '/';
    return out;
}

}  // namespace

std::optional<LocalPathFault> local_path_fault(std::string_view path) {
    const std::string normal = normalised(path);
    if (auto dot = dot_component(normal)) return dot;
    if (!kxlib::platform::is_absolute_path(normal)) return LocalPathFault::NotAbsolute;
    if (kxlib::trim_white_space(path) != path) return LocalPathFault::NotNormal;
    // A backslash is part of a name on POSIX. On Windows it separates components,
    // and a path from a drive letter names the same file with it; any other
    // ("\\p\x.c", an archive path the mapping left as it was) would reach a
    // network share.
    if (path.find('\\') != std::string_view::npos && !kxlib::platform::is_drive_path(path))
        return LocalPathFault::NotNormal;
    return std::nullopt;
}

std::string refusal_text(std::string_view path, LocalPathFault fault) {
    std::string text(path);
    switch (fault) {
        case LocalPathFault::ParentComponent: return text + " -- client path contains a \"..\" component, refused";
        case LocalPathFault::CurrentComponent: return text + " -- client path contains a \".\" component, refused";
        case LocalPathFault::NotAbsolute: return text + " -- client path is not absolute, refused";
        case LocalPathFault::NotNormal:
            return text + " -- client path has surrounding white space or backslashes, refused";
    }
    return text;
}

kxlib::Status check_client_path(std::string_view path) {
    if (auto fault = local_path_fault(path)) return kxlib::fail(refusal_text(path, *fault));
    return {};
}

std::string temporary_path(const std::string& path) {
    auto candidate = [&](std::int64_t n) { return n < 0 ? path + ".kxt" : path + ".kxt" + std::to_string(n); };
    const auto started = kxlib::platform::process_start_ms();
    // Walks the run of names in use, clearing abandoned downloads on the way;
    // the first name that is (or became) free is taken.
    std::optional<std::int64_t> free;
    for (std::int64_t n = -1;; ++n) {
        std::string name = candidate(n);
        if (!kxlib::platform::link_info(name)) {
            if (!free) free = n;
            break;
        }
        if (started && kxlib::platform::remove_abandoned_download(name, *started) && !free) free = n;
    }
    return candidate(*free);
}

}  // namespace kxclib
