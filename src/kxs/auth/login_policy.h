#pragma once
// How failed password logins are held back: each failure in a row is answered
// later than the one before, and a login locked after too many failures opens
// again by itself after a while.
#include <chrono>
#include <cstdint>
#include <string>

#include "kxs/store/meta_store.h"

namespace kxs::auth {

// A failed login's answer waits at most this long, unless the first delay
// configured is longer already.
inline constexpr std::chrono::seconds failed_login_delay_cap{30};

// The wait before answering the n-th failed login in a row (n >= 1): the first
// delay, doubled for every earlier failure, at most the cap.
std::chrono::milliseconds failed_login_delay(std::chrono::seconds first, std::int64_t failures_in_a_row);

// Whether a lock taken at `locked_ms` (milliseconds since the epoch; 0: not
// locked) still holds at `now_ms`.
bool lock_holds(std::int64_t locked_ms, std::int64_t now_ms, std::chrono::milliseconds lockout);

enum class UnlockOutcome { NoSuchUser, WasNotLocked, Unlocked };

// Clears the failure count and the lock of the named user's login.
kxlib::Result<UnlockOutcome> clear_login_lock(store::Tx& tx, const std::string& user, std::int64_t now_ms,
                                              std::chrono::milliseconds lockout);

}  // namespace kxs::auth
