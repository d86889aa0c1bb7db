#pragma once
// The process-wide log: one file with size-based rotation into .log.tar.gz
// archives, every line also written to standard output.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "kxlib/error.h"

namespace kxlib::log {

enum class Level { Error, Warn, Info, Debug, Trace };

// Starts the process-wide logger on the file; fails when one is installed already.
Status start_log(const std::string& path, std::uint64_t threshold);

// Writes one record. Never fails; records below the info threshold are dropped,
// and nothing is written before start_log.
void write(Level level, std::string_view target, std::string_view message);

inline void error(std::string_view target, std::string_view message) { write(Level::Error, target, message); }
inline void warn(std::string_view target, std::string_view message) { write(Level::Warn, target, message); }
inline void info(std::string_view target, std::string_view message) { write(Level::Info, target, message); }
inline void debug(std::string_view target, std::string_view message) { write(Level::Debug, target, message); }
inline void trace(std::string_view target, std::string_view message) { write(Level::Trace, target, message); }

// Packs a rotated log file into a gzip (level 9) tar archive with one entry.
Status compress_log(const std::string& rotated, const std::string& archive);

// Archive jobs run on detached threads that nobody waits for. A process that
// stops on purpose may give them up to `limit` to finish; true when none is
// left running.
bool wait_for_archive(std::chrono::milliseconds limit);

}  // namespace kxlib::log
