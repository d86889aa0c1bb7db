/*
 * Packs rotated log files into gzip tar archives with one entry each, using libarchive, and
 * formats how long the packing took. compress_log names the entry after the rotated file's last
 * path component, streams the file through write_archive and removes a partial archive on failure.
 * pack_leftovers runs this synchronously at start-up for files an earlier process left behind.
 * compress_in_background runs it on detached threads counted in the shared RunningJobs, which
 * wait_for_archive watches until the count reaches zero or its limit passes.
 */
#include "kxlib/log_archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "kxlib/log.h"
#include "kxlib/log_writer.h"
#include "kxlib/platform/local_io.h"
#include "kxlib/platform/platform.h"

namespace kxlib::log {

namespace {

constexpr std::string_view log_target = "kxlib::logger";

// The entry name: the rotated path's last component, or empty when it has none.
std::string entry_name(std::string_view path) {
    while (!path.empty() && platform::is_path_separator(path.back())) path.remove_suffix(1);
    // The loop scans back to the character after the last separator. For example,
    // "logs/app_3.log/" gives "app_3.log" once the trailing separator is gone.
    std::size_t start = path.size();
    while (start > 0 && !platform::is_path_separator(path[start - 1])) --start;
    std::string_view name = path.substr(start);
    // A name of "." or ".." names no file, and compress_log rejects the empty result.
    if (name == "." || name == "..") return {};
    return std::string(name);
}

std::string archive_failure(archive* a) {
    int code = archive_errno(a);
    // A positive errno is reported with the system's text for it. Otherwise the library's own
    // message is used, or a fixed text when it has none.
    if (code > 0) return platform::os_error_text_with_code(code);
    const char* text = archive_error_string(a);
    return text ? text : "archive error";
}

// The archive jobs still running. Never freed: a detached job may end while
// the process exits.
struct RunningJobs {
    std::mutex mutex;
    std::condition_variable ended;
    // The count is raised before a job's thread starts and lowered when the job ends, so zero
    // means no started job is still running.
    std::size_t count = 0;

    void add() {
        std::lock_guard lock(mutex);
        ++count;
    }
    void remove() {
        std::lock_guard lock(mutex);
        --count;
        // Every waiter is woken, and each one checks count again under the mutex.
        ended.notify_all();
    }
};

RunningJobs& running_jobs() {
    // It is allocated on first use and never deleted, so no static destructor can free it while a
    // detached job still calls remove.
    static RunningJobs* jobs = new RunningJobs;
    return *jobs;
}

struct ArchiveWriter {
    archive* handle = archive_write_new();
    ~ArchiveWriter() {
        if (handle) archive_write_free(handle);
    }
};

Status write_archive(std::FILE* in, const std::string& name, const platform::FileInfo& info,
                     const std::string& archive_file) {
    ArchiveWriter writer;
    archive* a = writer.handle;
    if (!a) return fail("out of memory");
    if (archive_write_set_format_ustar(a) != ARCHIVE_OK) return fail(archive_failure(a));
    // Adding the gzip filter may return a warning and still work, so only results below
    // ARCHIVE_WARN count as failure.
    if (archive_write_add_filter_gzip(a) < ARCHIVE_WARN) return fail(archive_failure(a));
    if (archive_write_set_filter_option(a, "gzip", "compression-level", "9") != ARCHIVE_OK)
        return fail(archive_failure(a));
    if (archive_write_open_filename(a, archive_file.c_str()) != ARCHIVE_OK) return fail(archive_failure(a));

    std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(), archive_entry_free);
    if (!entry) return fail("out of memory");
    archive_entry_set_pathname(entry.get(), name.c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    // The ustar header records the size before any data is written, so the loop below writes at
    // most this many bytes.
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(info.size));
    std::int64_t secs = info.mtime_ms / 1000;
    std::int64_t ms = info.mtime_ms % 1000;
    // The split keeps the remainder non-negative. For example, -1500 ms gives secs -1 and ms -500,
    // which become secs -2 and ms 500, i.e. 500000000 ns.
    if (ms < 0) {
        ms += 1000;
        secs -= 1;
    }
    archive_entry_set_mtime(entry.get(), static_cast<time_t>(secs), static_cast<long>(ms * 1000000));
    if (archive_write_header(a, entry.get()) != ARCHIVE_OK) return fail(archive_failure(a));

    std::vector<char> buffer(1 << 16);
    std::uint64_t left = info.size;
    while (left > 0) {
        // The file is read in 64 KiB chunks and capped at the recorded size, so bytes appended
        // after file_info was taken are not packed.
        std::size_t want = left < buffer.size() ? static_cast<std::size_t>(left) : buffer.size();
        std::size_t got = std::fread(buffer.data(), 1, want, in);
        if (got == 0) {
            if (std::ferror(in)) return fail(platform::last_os_error_with_code());
            break;  // the file shrank; the entry is padded to its recorded size
        }
        if (archive_write_data(a, buffer.data(), got) < 0) return fail(archive_failure(a));
        left -= got;
    }
    if (archive_write_finish_entry(a) != ARCHIVE_OK) return fail(archive_failure(a));
    if (archive_write_close(a) != ARCHIVE_OK) return fail(archive_failure(a));
    return {};
}

}  // namespace

Status compress_log(const std::string& rotated, const std::string& archive) {
    const std::string name = entry_name(rotated);
    if (name.empty()) return fail("Invalid source path");

    std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(rotated.c_str(), "rb"), std::fclose);
    if (!in) return fail(platform::last_os_error_with_code());
    auto info = KX_TRY(platform::file_info(rotated));

    auto written = write_archive(in.get(), name, info, archive);
    // A half-written archive is useless; the rotated file stays for a later attempt.
    if (!written) (void)platform::remove_file(archive);
    return written;
}

std::string elapsed_text(std::chrono::nanoseconds elapsed) {
    // A negative duration is treated as zero.
    const std::uint64_t ns = elapsed.count() > 0 ? static_cast<std::uint64_t>(elapsed.count()) : 0;
    struct Unit {
        std::uint64_t size;
        int digits;
        const char* suffix;
    };
    static constexpr Unit units[] = {{1000000000, 9, "s"}, {1000000, 6, "ms"}, {1000, 3, "\xC2\xB5s"}};
    for (const auto& unit : units) {
        if (ns < unit.size) continue;
        // For example, 1500000000 ns takes the seconds unit: the quotient is 1, and the remainder
        // 500000000 is padded to 9 digits and stripped of trailing zeros to "5", giving "1.5s".
        // 12000000 ns has no remainder and gives "12ms".
        std::string text = std::to_string(ns / unit.size);
        if (std::uint64_t frac = ns % unit.size; frac != 0) {
            std::string digits = std::to_string(frac);
            // The left padding keeps leading zeros of the fraction: 1005000000 ns gives the
            // remainder "5000000", padded to "005000000" and trimmed to "005", so "1.005s".
            digits.insert(0, static_cast<std::size_t>(unit.digits) - digits.size(), '0');
            while (digits.back() == '0') digits.pop_back();
            text += "." + digits;
        }
        return text + unit.suffix;
    }
    // Anything below 1000 ns, including zero, is printed as a whole number of nanoseconds.
    return std::to_string(ns) + "ns";
}

Status pack_leftovers(const std::string& log_path, const std::function<void(std::string_view)>& print) {
    const std::string stem = log_stem(log_path);
    // An archive without its rotated file means that number was already packed, so the scan moves
    // past it. The first failure ends the scan and leaves higher numbers unpacked.
    for (std::uint64_t n = 1;; ++n) {
        const std::string rotated = rotated_path(stem, n);
        const std::string archive = archive_path(stem, n);
        if (!platform::exists(rotated)) {
            if (platform::exists(archive)) continue;
            return {};
        }
        print("start compressing log file " + rotated + " -> " + archive + "\n");
        const auto start = std::chrono::steady_clock::now();
        KX_CHECK(compress_log(rotated, archive));
        const auto elapsed = std::chrono::steady_clock::now() - start;
        print("compress log file " + rotated + " -> " + archive + " -- time: " + elapsed_text(elapsed) + "\n");
        KX_CHECK(platform::remove_file(rotated));
    }
}

void compress_in_background(std::string rotated, std::string archive) {
    auto job = [rotated = std::move(rotated), archive = std::move(archive)] {
        struct Ended {
            // Ended lowers the count on every way out of the job, including an early return after
            // a failed compress_log.
            ~Ended() { running_jobs().remove(); }
        } ended;
        info(log_target, "start compressing log file " + rotated + " -> " + archive);
        const auto start = std::chrono::steady_clock::now();
        if (!compress_log(rotated, archive)) return;
        const auto elapsed = std::chrono::steady_clock::now() - start;
        info(log_target, "compress log file " + rotated + " -> " + archive + " -- time: " + elapsed_text(elapsed));
        (void)platform::remove_file(rotated);
    };
    // When no thread can be started the rotated file stays and is packed at the next start.
    running_jobs().add();
    // The count is raised before the spawn, so a waiter cannot see zero while the job is starting.
    // When spawning fails the job never runs, so the count is lowered here instead.
    if (!platform::spawn_detached(std::move(job))) running_jobs().remove();
}

bool wait_for_archive(std::chrono::milliseconds limit) {
    RunningJobs& jobs = running_jobs();
    std::unique_lock lock(jobs.mutex);
    // The predicate returns at once when no job is running and absorbs spurious wakeups. false
    // means some job was still running when the limit passed.
    return jobs.ended.wait_for(lock, limit, [&] { return jobs.count == 0; });
}

}  // namespace kxlib::log
