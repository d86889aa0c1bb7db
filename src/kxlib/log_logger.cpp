/*
 * Formats log records and sends each to the log file and then to the console. Logger::write drops
 * levels past Info and stamps the line with the current local time. It then hands the line to the
 * LogWriter, which takes its own lock, and afterwards to the console under console_mutex_. A
 * failure of either output is written to standard error together with the line that failed.
 */
#include "kxlib/log_logger.h"

#include <cstdio>
#include <utility>

#include "kxlib/platform/local_io.h"

namespace kxlib::log {

namespace {

constexpr Level info_threshold = Level::Info;

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    // This is reached only for a value outside the enum's named levels.
    return "TRACE";
}

void report_failure(std::string_view output, const Error& error, std::string_view line) {
    std::string text = "failed to write log record to ";
    text += output;
    text += ": ";
    text += error;
    text += ": ";
    text += line;
    (void)platform::write_stderr(text);
}

}  // namespace

std::string format_line(Level level, const platform::LocalTime& t, std::string_view message) {
    char stamp[64];
    int n = std::snprintf(stamp, sizeof stamp, "--%04d-%02d-%02d--%02d:%02d:%02d.%03d--", t.year, t.month, t.day,
                          t.hour, t.minute, t.second, t.millisecond);
    std::string line(stamp, static_cast<std::size_t>(n));
    line += level_name(level);
    line += ' ';
    line += message;
    line += '\n';
    return line;
}

Logger::Logger(std::unique_ptr<LogWriter> writer, Console console)
    : writer_(std::move(writer)), console_(console ? std::move(console) : Console(platform::write_stdout)) {}

void Logger::write(Level level, std::string_view, std::string_view message) {
    // Levels are declared from most to least severe, so Debug and Trace compare greater than Info
    // and are dropped here.
    if (level > info_threshold) return;
    const std::string line = format_line(level, platform::local_time(platform::now_ms()), message);
    if (auto written = writer_->write(line); !written) report_failure("the log file", written.error(), line);
    std::lock_guard lock(console_mutex_);
    if (auto shown = console_(line); !shown) report_failure("standard output", shown.error(), line);
}

}  // namespace kxlib::log
