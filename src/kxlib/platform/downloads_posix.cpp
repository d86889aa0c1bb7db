#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>

#include "kxlib/platform/downloads.h"

namespace kxlib::platform {

namespace {

// Closes a descriptor on every path.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

std::int64_t ms_of(const struct timespec& ts) {
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Field 22 of /proc/self/stat: the start time in clock ticks since boot.
std::optional<long long> start_ticks() {
    std::ifstream in("/proc/self/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    // The command name (field 2) is in parentheses and may hold blanks.
    auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(line.substr(close + 1));
    std::string field;
    for (int n = 3; n <= 22; ++n)
        if (!(rest >> field)) return std::nullopt;
    try {
        return std::stoll(field);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::int64_t> compute_process_start() {
    auto ticks = start_ticks();
    long hz = ::sysconf(_SC_CLK_TCK);
    struct timespec boot, real;
    if (!ticks || hz <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0 ||
        ::clock_gettime(CLOCK_REALTIME, &real) != 0)
        return std::nullopt;
    // Ticks are truncated, so this is at most one tick before the true start.
    std::int64_t since_start = ms_of(boot) - *ticks * 1000 / hz;
    return ms_of(real) - since_start;
}

// Whether any process other than through `own_fd` of this one has the file
// (device, inode) open, as far as /proc shows; true when /proc cannot be read,
// so that doubt keeps the file.
bool open_elsewhere(dev_t dev, ino_t ino, int own_fd) {
    std::unique_ptr<DIR, int (*)(DIR*)> procs(::opendir("/proc"), ::closedir);
    if (!procs) return true;
    const std::string self = std::to_string(::getpid());
    while (dirent* p = ::readdir(procs.get())) {
        std::string pid = p->d_name;
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string fds = "/proc/" + pid + "/fd";
        std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(fds.c_str()), ::closedir);
        if (!dir) continue;  // gone, or another user's: it cannot write our file
        while (dirent* f = ::readdir(dir.get())) {
            if (f->d_name[0] == '.') continue;
            if (pid == self && std::to_string(own_fd) == f->d_name) continue;
            struct stat st;
            if (::stat((fds + "/" + f->d_name).c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino)
                return true;
        }
    }
    return false;
}

}  // namespace

Result<File> create_download(const std::string& path, bool read_only) {
    File file = KX_TRY(File::create_new(path, read_only));
    KX_CHECK(file.lock_exclusive());
    return file;
}

// The time is read from the handle: no path lookup, and it is final once the
// last write returned.
Result<std::int64_t> close_download(File& file, const std::string&) {
    std::int64_t written = KX_TRY(file.modified_ms());
    KX_CHECK(file.close());
    return written;
}

Status mark_placed_read_only(const std::string&) { return {}; }

std::optional<std::int64_t> process_start_ms() {
    static const std::optional<std::int64_t> start = compute_process_start();
    return start;
}

bool remove_abandoned_download(const std::string& path, std::int64_t older_than_ms) {
    if (!check_path(path)) return false;
    struct stat before;
    if (::lstat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode) || before.st_uid != ::geteuid() ||
        ms_of(before.st_mtim) >= older_than_ms)
        return false;
    Fd held{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (held.fd < 0) return false;
    // A live download holds its lock until the file is renamed or removed.
    if (::flock(held.fd, LOCK_EX | LOCK_NB) != 0) return false;
    struct stat now;
    if (::fstat(held.fd, &now) != 0 || now.st_dev != before.st_dev || now.st_ino != before.st_ino ||
        ms_of(now.st_mtim) >= older_than_ms)
        return false;
    // A file some program has open (an editor, a viewer) may be the user's.
    if (open_elsewhere(now.st_dev, now.st_ino, held.fd)) return false;
    return ::unlink(path.c_str()) == 0;
}

}  // namespace kxlib::platform
