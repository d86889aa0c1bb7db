#pragma once
// `kxs backup`: a consistent copy of a repository root, also while a server
// serves it. The metadata is copied first, as a snapshot of one moment; then
// every content that snapshot refers to, which the server never changes and
// removes only once no metadata refers to it. A second backup into the same
// folder adds the new contents and replaces the metadata.
#include <string>

namespace kxs::backup {

struct BackupOptions {
    std::string root;  // the repository root
    std::string dest;  // the backup folder
    bool link = true;  // hard-link contents where both share a file system
};

// Runs the backup, reporting on standard error; the process exit code (0, or 1
// when it failed or left something out).
int run_backup(const BackupOptions& options);

}  // namespace kxs::backup
