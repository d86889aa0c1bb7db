/*
 * POSIX implementation of platform.h, with Linux sources in places (/proc/self/exe,
 * /proc/self/cgroup, st_mtim). Error texts come from errno. Every call that takes a path first
 * runs check_path, so a NUL byte fails before any system call. Only "/" separates path parts. join
 * and parent_dir build the paths that config_dir, exe_dir and list_dir return or use. Times are
 * whole milliseconds, truncated toward zero, except local_time, which floors negative times.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>

#include "kxlib/platform/floor_seconds.h"
#include "kxlib/platform/path_text.h"
#include "kxlib/platform/platform.h"

namespace kxlib::platform {

std::string os_error_text(int code) { return std::strerror(code); }
std::string os_error_text_with_code(int code) {
    return os_error_text(code) + " (os error " + std::to_string(code) + ")";
}
// These read errno as it is now, so they must run before any other call that could overwrite it.
std::string last_os_error() { return os_error_text(errno); }
std::string last_os_error_with_code() { return os_error_text_with_code(errno); }

Status check_path(const std::string& path) {
    if (path.find('\0') != std::string::npos) return fail("file name contained an unexpected NUL byte");
    return {};
}

// XDG_CONFIG_HOME counts only when absolute. An empty or relative value falls back to HOME:
// HOME=/home/u gives "/home/u/.config/kx", and XDG_CONFIG_HOME=/cfg gives "/cfg/kx".
Result<std::string> config_dir() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/') return join(xdg, "kx");
    const char* home = std::getenv("HOME");
    if (!home || !home[0]) return fail("failed to get config dir");
    return join(join(home, ".config"), "kx");
}

std::optional<std::string> environment_variable(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

Result<std::string> exe_dir() {
    char buf[PATH_MAX];
    // readlink does not add a NUL terminator, so the returned length n bounds the string.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n < 0) return fail(last_os_error_with_code());
    return parent_dir(std::string(buf, static_cast<std::size_t>(n)));
}

Result<std::string> host_name() {
    char buf[HOST_NAME_MAX + 1];
    if (::gethostname(buf, sizeof buf) != 0) return fail(last_os_error_with_code());
    // gethostname may leave a truncated name without a terminator; the last byte is forced to one.
    buf[HOST_NAME_MAX] = '\0';
    return std::string(buf);
}

namespace {

// A symbolic link shows up only through lstat or d_type. Devices, sockets and FIFOs are Other.
FileKind kind_of(mode_t mode) {
    if (S_ISREG(mode)) return FileKind::File;
    if (S_ISDIR(mode)) return FileKind::Directory;
    if (S_ISLNK(mode)) return FileKind::Symlink;
    return FileKind::Other;
}

FileInfo info_of(const struct stat& st) {
    FileInfo info;
    info.kind = kind_of(st.st_mode);
    info.size = static_cast<std::uint64_t>(st.st_size);
    // Nanoseconds are truncated, not rounded: tv_sec 5 with tv_nsec 999999999 gives 5999.
    info.mtime_ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    // Read-only means all three write bits are clear: 0444 gives true, 0644 gives false.
    info.read_only = (st.st_mode & 0222) == 0;
    return info;
}

}  // namespace

Result<FileInfo> file_info(const std::string& path) {
    KX_CHECK(check_path(path));
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return fail(last_os_error_with_code());
    return info_of(st);
}

Result<FileInfo> link_info(const std::string& path) {
    KX_CHECK(check_path(path));
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return fail(last_os_error_with_code());
    return info_of(st);
}

// Any stat failure, including a permission error, counts as not existing, as does a NUL byte.
bool exists(const std::string& path) {
    if (!check_path(path)) return false;
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Each prefix that ends before a "/" is created in turn, then the whole path: "/a/b/c" tries "/a",
// "/a/b", "/a/b/c". The empty prefix before a leading "/" is skipped. EEXIST passes only when the
// existing entry is a directory, so a file in the way fails. The mode is given to mkdir, which
// applies the umask.
Status create_dirs(const std::string& path, bool private_mode) {
    KX_CHECK(check_path(path));
    mode_t mode = private_mode ? 0700 : 0777;
    std::string partial;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t next = path.find('/', pos);
        if (next == std::string::npos) next = path.size();
        partial = path.substr(0, next);
        pos = next + 1;
        if (partial.empty()) continue;
        if (::mkdir(partial.c_str(), mode) != 0) {
            int err = errno;
            struct stat st;
            if (err == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
            return fail(os_error_text_with_code(err));
        }
    }
    return {};
}

Status set_read_only(const std::string& path, bool read_only) {
    KX_CHECK(check_path(path));
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return fail(last_os_error_with_code());
    mode_t mode = st.st_mode & 07777;
    if (read_only) {
        mode &= ~static_cast<mode_t>(0222);
    } else {
        // umask can only be read by setting it, so it is set to 0 and put back at once. With umask
        // 022, mode 0444 becomes 0444 | (0222 & ~022) = 0644.
        mode_t mask = ::umask(0);
        ::umask(mask);
        mode |= 0222 & ~mask;
    }
    // An unchanged mode skips chmod entirely.
    if (mode == (st.st_mode & 07777)) return {};
    if (::chmod(path.c_str(), mode) != 0) return fail(last_os_error_with_code());
    return {};
}

// rename replaces an existing target atomically within one filesystem; across filesystems it fails
// with EXDEV.
Status rename_replace(const std::string& from, const std::string& to) {
    KX_CHECK(check_path(from));
    KX_CHECK(check_path(to));
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(last_os_error_with_code());
    return {};
}

Status remove_file(const std::string& path) {
    KX_CHECK(check_path(path));
    if (::unlink(path.c_str()) != 0) return fail(last_os_error_with_code());
    return {};
}

Status make_private(const std::string& path) {
    KX_CHECK(check_path(path));
    if (::chmod(path.c_str(), 0600) != 0) return fail(last_os_error_with_code());
    return {};
}

// Entries come in readdir's order, without sorting, and "." and ".." are left out.
Result<std::vector<DirEntry>> list_dir(const std::string& path) {
    KX_CHECK(check_path(path));
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
    if (!dir) return fail(last_os_error_with_code());
    std::vector<DirEntry> entries;
    while (dirent* e = ::readdir(dir.get())) {
        std::string_view raw = e->d_name;
        if (raw == "." || raw == "..") continue;
        std::string name(raw);
        FileKind kind = FileKind::Other;
        switch (e->d_type) {
            case DT_REG: kind = FileKind::File; break;
            case DT_DIR: kind = FileKind::Directory; break;
            case DT_LNK: kind = FileKind::Symlink; break;
            // When the filesystem does not fill in d_type, lstat finds the kind without following
            // links. A failed lstat leaves the entry as Other.
            case DT_UNKNOWN: {
                struct stat st;
                if (::lstat(join(path, name).c_str(), &st) == 0) kind = kind_of(st.st_mode);
                break;
            }
            default: break;
        }
        entries.push_back({std::move(name), kind});
    }
    return entries;
}

// malloc_trim exists only in glibc; on other C libraries this does nothing.
void release_free_memory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

namespace {

// The number at the start of a small file, if it holds one ("max" does not).
std::optional<std::uint64_t> number_in_file(const std::string& path) {
    // Text such as "max", or a missing file, fails the number read and gives nullopt.
    std::ifstream file(path);
    std::uint64_t value = 0;
    if (file >> value) return value;
    return std::nullopt;
}

// The memory limits of the control groups this process is in: cgroup v2's
// memory.max and v1's memory.limit_in_bytes.
std::optional<std::uint64_t> control_group_limit() {
    // An empty controller field is a cgroup v2 line, e.g. "0::/user.slice" reads
    // /sys/fs/cgroup/user.slice/memory.max. Only a field of exactly "memory" reads the v1 file.
    // The smallest value found wins.
    std::ifstream groups("/proc/self/cgroup");
    std::optional<std::uint64_t> limit;
    std::string line;
    while (std::getline(groups, line)) {
        // "ID:CONTROLLERS:PATH"
        auto first = line.find(':');
        auto second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        std::string controllers = line.substr(first + 1, second - first - 1);
        std::string path = line.substr(second + 1);
        std::optional<std::uint64_t> value;
        if (controllers.empty()) value = number_in_file("/sys/fs/cgroup" + path + "/memory.max");
        else if (controllers == "memory") value = number_in_file("/sys/fs/cgroup/memory" + path + "/memory.limit_in_bytes");
        if (value && (!limit || *value < *limit)) limit = value;
    }
    return limit;
}

}  // namespace

std::uint64_t memory_limit() {
    long pages = ::sysconf(_SC_PHYS_PAGES);
    long page_size = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return 0;
    // For example, 4194304 pages of 4096 bytes gives 16 GiB.
    std::uint64_t physical = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
    auto group = control_group_limit();
    // A group limit above physical memory leaves the physical size.
    return group && *group < physical ? *group : physical;
}

// Calling setpriority with the thread's own id changes only that thread on Linux, setting its nice
// value to 10. On other systems this does nothing.
void lower_thread_priority() {
#if defined(__linux__)
    // The nice value is per thread on Linux; a failure leaves it as it was.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
#endif
}

std::int64_t thread_cpu_ns() {
    struct timespec now;
    if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) return 0;
    // Seconds times 10^9 plus the nanosecond part.
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// With "/" as the only separator, "\" stays part of a name. Paths have no drive letters, and
// separators_as_slash returns its input unchanged.
bool is_path_separator(char c) { return c == '/'; }

bool is_absolute_path(std::string_view path) { return path.starts_with('/'); }

bool is_drive_path(std::string_view) { return false; }

std::string separators_as_slash(std::string_view path) { return std::string(path); }

// join("", "x") is "x", join("/", "x") is "/x", and join("a", "x") is "a/x". A leading "/" on name
// is kept: join("a", "/x") is "a//x".
std::string join(const std::string& base, const std::string& name) {
    if (base.empty()) return name;
    if (base.back() == '/') return base + name;
    return base + "/" + name;
}

// "a/b" gives "b", "a/" gives "", and a path with no "/" comes back whole.
std::string file_name(const std::string& path) {
    auto pos = path.rfind('/');
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

// "/a" gives "/", "/a/b" gives "/a", and "a" gives "".
std::string parent_dir(const std::string& path) {
    auto pos = path.rfind('/');
    if (pos == std::string::npos) return "";
    if (pos == 0) return "/";
    return path.substr(0, pos);
}

std::int64_t now_ms() {
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Negative times round down: -1 ms is second -1 plus 999 ms. tm_year counts from 1900 and tm_mon
// from 0, hence the corrections.
LocalTime local_time(std::int64_t ms) {
    auto [secs, millis] = floor_seconds(ms);
    time_t t = static_cast<time_t>(secs);
    struct tm tm {};
    ::localtime_r(&t, &tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis};
}

}  // namespace kxlib::platform
