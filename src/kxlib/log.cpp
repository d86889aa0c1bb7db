#include "kxlib/log.h"

#include <atomic>
#include <mutex>

#include "kxlib/log_archive.h"
#include "kxlib/log_logger.h"
#include "kxlib/platform/local_io.h"
#include "kxlib/platform/platform.h"

namespace kxlib::log {

namespace {

constexpr std::string_view already_installed = "a logger is already installed in this process";

// Installed once and never freed: detached packing threads may still log
// while the process shuts down.
std::atomic<Logger*> g_logger{nullptr};
std::mutex g_start_mutex;

void print_stdout(std::string_view text) { (void)platform::write_stdout(text); }

}  // namespace

Status start_log(const std::string& path, std::uint64_t threshold) {
    // Checked before anything is touched: a second start must not pack the
    // files the running logger's own threads are packing.
    std::lock_guard lock(g_start_mutex);
    if (g_logger.load()) return fail(std::string(already_installed));

    const std::string parent = platform::parent_dir(path);
    if (!parent.empty() && !platform::file_info(parent)) KX_CHECK(platform::create_dirs(parent, true));
    auto writer = KX_TRY(LogWriter::open(path, threshold));
    KX_CHECK(pack_leftovers(path, print_stdout));
    g_logger.store(new Logger(std::move(writer)));
    return {};
}

void write(Level level, std::string_view target, std::string_view message) {
    if (Logger* logger = g_logger.load(std::memory_order_acquire)) logger->write(level, target, message);
}

}  // namespace kxlib::log
