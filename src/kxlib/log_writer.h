#pragma once
// The log file with size-based rotation: a write that would take the file past
// its threshold first moves it to the first free numbered name and starts a
// fresh file; the numbered file is packed into an archive on its own thread.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "kxlib/error.h"
#include "kxlib/platform/local_io.h"

namespace kxlib::log {

// The log path with every trailing ".log" removed.
std::string log_stem(std::string_view path);
// stem + "_" + n + ".log" and stem + "_" + n + ".log.tar.gz".
std::string rotated_path(const std::string& stem, std::uint64_t n);
std::string archive_path(const std::string& stem, std::uint64_t n);

class LogWriter {
public:
    // Opens the file for appending (created when missing); the current size
    // starts at the file's length.
    static Result<std::unique_ptr<LogWriter>> open(const std::string& path, std::uint64_t threshold);

    // Appends the bytes, rotating first when they would pass the threshold.
    // Safe to call from any thread.
    Status write(std::string_view bytes);

private:
    LogWriter(std::string path, std::uint64_t threshold, platform::AppendFile file, std::uint64_t size);
    Status rotate();

    const std::string path_;
    const std::string stem_;
    const std::uint64_t threshold_;
    std::mutex mutex_;  // guards file_ and size_
    platform::AppendFile file_;
    std::uint64_t size_;
};

}  // namespace kxlib::log
