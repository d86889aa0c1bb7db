#pragma once
// The folder a backup goes to. It must be empty or hold an earlier backup of
// this command that nobody has changed since: a backup replaces its metadata,
// and anything else would be lost. A marker file tells such a folder, and the
// folder is locked while a backup writes into it.
#include <optional>
#include <string>

#include "kxlib/error.h"
#include "kxlib/platform/file_copy.h"

namespace kxs::backup {

// The marker's name in the backup folder.
inline constexpr const char* marker_name = "kxs-backup";

struct Destination {
    std::string path;
    kxlib::platform::FolderLock lock;
    bool incremental = false;  // holds an earlier backup
};

// Creates the folder when missing, checks it, takes its lock and marks a new
// backup as begun. Refuses the source root itself, a folder inside it or
// holding it, a folder that is neither empty nor an earlier backup, and an
// earlier backup whose metadata changed since it was written (it was served).
kxlib::Result<Destination> open_destination(const std::string& dest, const std::string& source_root);

// Records that the folder's metadata is being replaced: until the backup is
// complete, the folder counts as an unfinished backup that the next one may
// overwrite.
kxlib::Status mark_begun(const Destination& dest, const std::string& source_root);
// Records that the backup in the folder is complete, with the size and time of
// the metadata file it wrote.
kxlib::Status mark_complete(const Destination& dest, const std::string& source_root);

}  // namespace kxs::backup
