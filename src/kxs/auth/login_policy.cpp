#include "kxs/auth/login_policy.h"

#include <algorithm>

namespace kxs {

std::chrono::milliseconds failed_login_delay(std::chrono::seconds first, std::int64_t failures_in_a_row) {
    if (first.count() <= 0) return std::chrono::milliseconds(0);
    const std::chrono::milliseconds cap = std::max<std::chrono::milliseconds>(first, failed_login_delay_cap);
    std::chrono::milliseconds delay = first;
    for (std::int64_t n = 1; n < failures_in_a_row && delay < cap; ++n) delay *= 2;
    return std::min(delay, cap);
}

bool lock_holds(std::int64_t locked_ms, std::int64_t now_ms, std::chrono::milliseconds lockout) {
    return locked_ms != 0 && now_ms - locked_ms < lockout.count();
}

kxlib::Result<UnlockOutcome> clear_login_lock(Tx& tx, const std::string& user, std::int64_t now_ms,
                                              std::chrono::milliseconds lockout) {
    auto row = KX_TRY(tx.query_one("SELECT id, locked FROM users WHERE name = ?", {user}));
    if (!row) return UnlockOutcome::NoSuchUser;
    KX_CHECK(tx.exec("UPDATE users SET locked = 0, failed_logins = 0 WHERE id = ?", {row->integer(0)}));
    return lock_holds(row->integer(1), now_ms, lockout) ? UnlockOutcome::Unlocked : UnlockOutcome::WasNotLocked;
}

}  // namespace kxs
