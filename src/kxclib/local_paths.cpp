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

namespace {

std::string temporary_name(const std::string& path, std::int64_t n) {
    return n < 0 ? path + ".kxt" : path + ".kxt" + std::to_string(n);
}

// The index of the name temporary_path takes, walking from `from`.
std::int64_t free_temporary_index(const std::string& path, std::int64_t from) {
    const auto started = kxlib::platform::process_start_ms();
    // Walks the run of names in use, clearing abandoned downloads on the way;
    // the first name that is (or became) free is taken.
    std::optional<std::int64_t> free;
    for (std::int64_t n = from;; ++n) {
        std::string name = temporary_name(path, n);
        if (!kxlib::platform::link_info(name)) {
            if (!free) free = n;
            break;
        }
        if (started && kxlib::platform::remove_abandoned_download(name, *started) && !free) free = n;
    }
    return *free;
}

}  // namespace

std::string temporary_path(const std::string& path) {
    return temporary_name(path, free_temporary_index(path, -1));
}

kxlib::Result<TemporaryDownload> create_temporary_download(const std::string& path, bool read_only) {
    // The usual case costs one system call: the plain name is free.
    std::string plain = temporary_name(path, -1);
    if (auto file = kxlib::platform::create_download(plain, read_only))
        return TemporaryDownload{std::move(plain), std::move(*file)};
    // Choosing a name and creating it are two steps, and the name can be taken
    // in between: by another process, or by a cleared leftover that lingers
    // while someone else still has it open (Windows removes a file when its
    // last handle closes). A name that cannot be created is passed over for
    // the next free one a few times before the failure is reported, which
    // also tells why no file can be created there.
    constexpr int attempts = 8;
    std::int64_t from = -1;
    for (int attempt = 1;; ++attempt) {
        std::int64_t n = free_temporary_index(path, from);
        std::string name = temporary_name(path, n);
        auto file = kxlib::platform::create_download(name, read_only);
        if (file) return TemporaryDownload{std::move(name), std::move(*file)};
        if (attempt == attempts) return kxlib::fail(file.error());
        from = n + 1;
    }
}

}  // namespace kxclib
