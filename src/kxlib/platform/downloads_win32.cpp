#include "kxlib/platform/downloads.h"
#include "kxlib/platform/win32.h"

namespace kxlib::platform {

Result<File> create_download(const std::string& path) { return File::create_new(path); }

std::optional<std::int64_t> process_start_ms() {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) return std::nullopt;
    return win32::filetime_ms(created);
}

// Whether another process still writes the file cannot be told reliably
// here, so a leftover is left alone and the download takes the next name.
bool remove_abandoned_download(const std::string&, std::int64_t) { return false; }

}  // namespace kxlib::platform
