#pragma once
// The logger behind kxlib::log::write: the info threshold, the line format,
// and two outputs (the log file and the console), each with its own lock.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "kxlib/error.h"
#include "kxlib/log.h"
#include "kxlib/log_writer.h"
#include "kxlib/platform/platform.h"

namespace kxlib::log {

// "--%Y-%m-%d--%H:%M:%S.%3f--" in local time, the level name, a blank, the
// message and a line feed.
std::string format_line(Level level, const platform::LocalTime& time, std::string_view message);

class Logger {
public:
    using Console = std::function<Status(std::string_view)>;

    // The console defaults to the process's standard output.
    explicit Logger(std::unique_ptr<LogWriter> writer, Console console = {});

    // Writes one record to both outputs; a failing output is reported on
    // standard error and does not stop the other.
    void write(Level level, std::string_view target, std::string_view message);

private:
    std::unique_ptr<LogWriter> writer_;
    std::mutex console_mutex_;
    Console console_;
};

}  // namespace kxlib::log
