#pragma once
// Every failure inside the library is one text, returned as a value.
#include <expected>
#include <string>
#include <string_view>

namespace kxlib {

// What code may tell apart about a failure; the text stays what users see.
enum class ErrorKind {
    Other,
    ClosedConnection,  // the peer ended the stream inside a frame
    ListenerStopped,   // a listening socket was stopped while waiting for a connection
    TimedOut,          // a socket's own time limit ran out (never the system's retries)
    Cancelled,         // the caller asked a long command to stop
};

// A failure: its text (the error value is the text itself, so it reads,
// compares and concatenates as one) and its kind.
struct Error : std::string {
    ErrorKind kind = ErrorKind::Other;

    Error() = default;
    Error(std::string text, ErrorKind k = ErrorKind::Other) : std::string(std::move(text)), kind(k) {}
    Error(const char* text) : std::string(text) {}
    Error(std::string_view text) : std::string(text) {}
};
template <class T> using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

}  // namespace kxlib

// Propagates the error of an expression yielding a Result; evaluates to its value.
#define KX_TRY(expr)                                                   \
    ({                                                                 \
        auto kx_try_result_ = (expr);                                  \
        if (!kx_try_result_) return std::unexpected(std::move(kx_try_result_.error())); \
        std::move(*kx_try_result_);                                    \
    })

// Propagates the error of an expression yielding a Status or Result, dropping its value.
#define KX_CHECK(expr)                                                 \
    do {                                                               \
        auto kx_check_result_ = (expr);                                \
        if (!kx_check_result_) return std::unexpected(std::move(kx_check_result_.error())); \
    } while (0)
