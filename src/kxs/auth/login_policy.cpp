/*
 * Computes the doubling wait after failed logins, tells whether a lockout still holds, and clears
 * a user's failure count and lock inside the caller's transaction.
 */
#include "kxs/auth/login_policy.h"

#include <algorithm>

#include "kxs/store/identity.h"

namespace kxs::auth {

std::chrono::milliseconds failed_login_delay(std::chrono::seconds first, std::int64_t failures_in_a_row) {
    if (first.count() <= 0) return std::chrono::milliseconds(0);
    const std::chrono::milliseconds cap = std::max<std::chrono::milliseconds>(first, failed_login_delay_cap);
    std::chrono::milliseconds delay = first;
    // Doubling stops once the cap is reached, so a very long run of failures cannot overflow. With
    // a first delay of 5 s and 4 failures: 5, 10, 20, 40, then capped to 30 s.
    for (std::int64_t n = 1; n < failures_in_a_row && delay < cap; ++n) delay *= 2;
    return std::min(delay, cap);
}

bool lock_holds(std::int64_t locked_ms, std::int64_t now_ms, std::chrono::milliseconds lockout) {
    return locked_ms != 0 && now_ms - locked_ms < lockout.count();
}

kxlib::Result<UnlockOutcome> clear_login_lock(store::Tx& tx, const std::string& user, std::int64_t now_ms,
                                              std::chrono::milliseconds lockout) {
    auto account = KX_TRY(store::find_user(tx, user));
    if (!account) return UnlockOutcome::NoSuchUser;
    KX_CHECK(store::clear_login_failures(tx, account->id));
    // The account was read before the clear, so the outcome reports whether a lock held before
    // this call.
    return lock_holds(account->locked_ms, now_ms, lockout) ? UnlockOutcome::Unlocked : UnlockOutcome::WasNotLocked;
}

}  // namespace kxs::auth
