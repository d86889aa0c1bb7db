#pragma once
// The only interface to the operating system's files, folders and identity.
// Everything above this folder is free of system headers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kxlib/error.h"

namespace kxlib::platform {

// The per-user configuration folder of the client, then "kx"; not created
// here. POSIX: $XDG_CONFIG_HOME or $HOME/.config. Windows: the roaming
// application-data known folder.
Result<std::string> config_dir();
// The folder holding the running executable.
Result<std::string> exe_dir();
// The machine's host name (Windows: the physical DNS host name).
Result<std::string> host_name();
// The process environment's value for the name as it is now (Windows: the
// system's block, which Python's os.environ also writes); nullopt when unset.
std::optional<std::string> environment_variable(const char* name);

// The system's text for an error code (errno on POSIX, GetLastError or
// WSAGetLastError on Windows), and the same with " (os error N)" appended.
std::string os_error_text(int code);
std::string os_error_text_with_code(int code);
// The text of the calling thread's last error code.
std::string last_os_error();
std::string last_os_error_with_code();

// Paths reach the system as C strings, where a NUL byte would end the name
// early and select another file: such a path fails with a fixed text.
Status check_path(const std::string& path);

// Hands heap memory that is free again back to the system, where the
// allocator would otherwise keep it for the life of the process.
void release_free_memory();

// The memory this process may use, in bytes: the machine's physical memory,
// or less where a Linux control group limits it; 0 when the system does not say.
std::uint64_t memory_limit();

// Lowers the calling thread's scheduling priority for the rest of its life,
// for work that should only use what other threads leave; on Linux the
// threads it starts afterwards inherit the lower priority.
void lower_thread_priority();

// The processor time the calling thread has used, in nanoseconds; 0 where the
// system does not say.
std::int64_t thread_cpu_ns();

enum class FileKind { Missing, File, Directory, Symlink, Other };

struct FileInfo {
    FileKind kind = FileKind::Missing;
    std::uint64_t size = 0;
    std::int64_t mtime_ms = 0;  // last write, whole milliseconds since the epoch
    bool read_only = false;     // no write bit set; Windows: the read-only attribute
};

// Metadata following symbolic links; an error text when the path cannot be read.
Result<FileInfo> file_info(const std::string& path);
// Metadata of the link itself when the path is a symbolic link.
Result<FileInfo> link_info(const std::string& path);
bool exists(const std::string& path);

// Creates the folder and its missing parents (mode 0700 when private; on
// Windows folders inherit the ACL of their parent).
Status create_dirs(const std::string& path, bool private_mode = false);
// Sets or clears the read-only state, keeping the other mode bits.
Status set_read_only(const std::string& path, bool read_only);
// Renames, replacing the target atomically.
Status rename_replace(const std::string& from, const std::string& to);
Status remove_file(const std::string& path);
// Restricts a file to its owner (0600; on Windows the inherited ACL of the
// user's profile already does).
Status make_private(const std::string& path);

struct DirEntry {
    std::string name;
    FileKind kind = FileKind::Missing;  // of the entry itself: links are not followed
};
Result<std::vector<DirEntry>> list_dir(const std::string& path);

// Whether the path is absolute: "/..." on POSIX; "C:/...", "C:\...", "\\server\..."
// or a path from the current drive's root on Windows.
bool is_absolute_path(std::string_view path);
// Whether the character separates path components: "/" (and "\" on Windows).
bool is_path_separator(char c);
// Whether the path starts from a drive letter ("C:/...", "C:\..."); never on POSIX.
bool is_drive_path(std::string_view path);
// Joins two path parts with "/" unless the first is empty or already ends with it.
std::string join(const std::string& base, const std::string& name);
// The part after the last "/", and the part before it.
std::string file_name(const std::string& path);
std::string parent_dir(const std::string& path);

// The current time in milliseconds since the epoch, and the local-time
// breakdown of a millisecond time (floor division for negative times).
std::int64_t now_ms();
struct LocalTime {
    int year, month, day, hour, minute, second, millisecond;
};
LocalTime local_time(std::int64_t ms);

}  // namespace kxlib::platform
