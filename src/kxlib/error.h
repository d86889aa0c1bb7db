#pragma once
// Every failure inside the library is one text, returned as a value.
#include <expected>
#include <string>

namespace kxlib {

using Error = std::string;
template <class T> using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error text) { return std::unexpected<Error>(std::move(text)); }

// The error value of the local stores and the configuration layout.
struct KxError {
    std::string detail;
};
template <class T> using KxResult = std::expected<T, KxError>;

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
