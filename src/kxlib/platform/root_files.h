#pragma once
// File operations the server needs on its repository root, where other
// processes may be at work on the same files at the same moment: a lock file
// they share, and operations that tell "the file is not there" apart from a
// failure, because another process may have just moved or removed it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kxlib/error.h"
#include "kxlib/platform/platform.h"

namespace kxlib::platform {

// An advisory lock held through an open handle, shared or exclusive. Every
// open of the file is a holder of its own, in this process or another; the
// lock is released when the handle closes, and by the system when the process
// dies, however it ends.
class LockFile {
public:
    // Opens the file for reading and appending, creating it (owner only) when
    // missing; where writing is refused, an existing file for reading only,
    // which is enough to lock it.
    static Result<LockFile> open(const std::string& path);

    LockFile() = default;
    LockFile(LockFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    LockFile& operator=(LockFile&& other) noexcept;
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;
    ~LockFile();

    // Exclusive, without waiting: false while another holder has it in either
    // mode. Converting a shared hold is not atomic: when it fails, the shared
    // hold may be gone too.
    Result<bool> try_lock_exclusive();
    // Shared, waiting while another holder has it exclusive. Converting an
    // exclusive hold is not atomic: another may take it exclusive in between.
    Status lock_shared();
    Status unlock();

    Result<std::string> read_all();
    // Writes at the end of the file, whatever others appended meanwhile.
    Status append(std::string_view text);
    // Empties the file.
    Status clear();

private:
    explicit LockFile(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Metadata following symbolic links; nothing when the path does not exist.
Result<std::optional<FileInfo>> file_info_if_exists(const std::string& path);
// Sets the file's modification time to now; false when the file does not exist.
Result<bool> touch_if_exists(const std::string& path);
// Renames, replacing the target; false when `from` does not exist.
Result<bool> rename_if_exists(const std::string& from, const std::string& to);
// Removes the file; false when it does not exist.
Result<bool> remove_if_exists(const std::string& path);

}  // namespace kxlib::platform
