#pragma once
// Which depot files a request names. Clients send paths unchanged: archive
// paths ("//...") or client paths under the workspace root, translated here
// through the workspace's mapping. A path ending in "..." (or "/") selects
// everything below it; any other path names one file. `rgx`, when not empty,
// is an RE2 regular expression that must match somewhere in the archive path.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kxlib/mapping.h"
#include "kxs/store/files.h"
#include "kxs/store/meta_store.h"

namespace re2 {
class RE2;
}

namespace kxs::depot {

struct PathSelector {
    std::string given;  // the path as the client sent it
    std::string arc;    // archive path, or archive prefix ending in "/" when below
    bool below = false;
    bool matches(std::string_view arc_path) const;
};

// Translates one client-sent path; nothing when a client path does not map
// into the workspace (or an archive path is malformed).
std::optional<PathSelector> make_selector(std::string_view given, const kxlib::MappingTable& table);

class RgxFilter {
public:
    // An empty pattern matches everything; a pattern RE2 refuses fails with its message.
    static kxlib::Result<RgxFilter> compile(std::string_view pattern);
    bool matches(std::string_view arc_path) const;

private:
    std::shared_ptr<const re2::RE2> re_;
};

// Files of the depot (every row of `files`) under one selector, ordered by path.
kxlib::Result<std::vector<store::FileRow>> files_under(store::Tx& tx, const PathSelector& selector);
// The row of one archive path, created (head_rev 0) when `create` and absent.
kxlib::Result<std::optional<store::FileRow>> find_file(store::Tx& tx, std::string_view arc_path, bool create);

// Whether an archive path is well formed: "//" then non-empty components,
// none of them "." or "..", no NUL, no trailing "/".
bool is_valid_arc_path(std::string_view path);

}  // namespace kxs::depot
