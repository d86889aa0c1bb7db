#pragma once
// Where the file blob store keeps a content under its folder (objects/):
// objects/ab/abcdef... , two hex digits of fan-out keeping folders small, and
// objects/tmp/ for contents still being received, objects/unsettled/ for the
// notes of contents not yet referred to or not yet removed.
#include <string>

#include "kxlib/platform/platform.h"

namespace kxs::store {

inline constexpr const char* blob_temp_folder = "tmp";
inline constexpr const char* blob_notes_folder = "unsettled";

inline std::string blob_file_path(const std::string& objects_dir, const std::string& digest) {
    namespace fs = kxlib::platform;
    return fs::join(fs::join(objects_dir, digest.substr(0, 2)), digest);
}

}  // namespace kxs::store
