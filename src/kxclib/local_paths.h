#pragma once
// Local paths that the server names for downloads, deletions and attribute
// changes: which ones are refused, and the temporary name a download is
// written under.
#include <optional>
#include <string>
#include <string_view>

#include "kxlib/error.h"
#include "kxlib/platform/file.h"

namespace kxclib {

// Why a server-named local path is refused.
enum class LocalPathFault {
    ParentComponent,  // a ".." component
    CurrentComponent, // a "." component
    NotAbsolute,      // relative once white space is trimmed and backslashes turned into "/"
    NotNormal,        // surrounding white space, or backslashes (on Windows: outside a path
                      // from a drive letter): the path as given is another file
};

// Nothing for a path that may be written or deleted: absolute, with neither
// "." nor ".." components, and unchanged by normalisation (so that the file
// touched is the file the checks were made on).
std::optional<LocalPathFault> local_path_fault(std::string_view path);

// The path followed by the reason it is refused.
std::string refusal_text(std::string_view path, LocalPathFault fault);

// The guard every command applies to a local path from a server reply before
// it writes or deletes anything for it.
kxlib::Status check_client_path(std::string_view path);

// path + ".kxt", or path + ".kxt" + N for the first N from 0 under which
// nothing exists (a dangling link counts as something). Leftovers under these
// names from downloads of earlier processes (see
// platform::remove_abandoned_download) are removed first.
std::string temporary_path(const std::string& path);

// A new download file for `path`, created (exclusively) under the name
// temporary_path chooses, and that name.
struct TemporaryDownload {
    std::string path;
    kxlib::platform::File file;
};
kxlib::Result<TemporaryDownload> create_temporary_download(const std::string& path, bool read_only);

}  // namespace kxclib
