/*
 * Checks the login throttling rules in kxs::auth: how long to wait after a run of failed logins,
 * and whether a recorded lock is still in force at a given time.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "kxs/auth/login_policy.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(LoginPolicy, EachFailureInARowWaitsTwiceAsLongUpToTheCap) {
    struct Case {
        std::int64_t first_s, failures, expected_ms;
    };
    // Per the table, the delay starts at first_s and doubles with each failure until it reaches 30
    // s. For 7 s that gives 7, 14, 28, then 30 at the fourth. A first delay already above 30 s
    // stays as it is, and a zero first delay stays zero.
    const Case cases[] = {
        {1, 1, 1000},  {1, 2, 2000},   {1, 5, 16000},  {1, 6, 30000},  {1, 1000, 30000},
        {0, 1, 0},     {0, 50, 0},     {7, 3, 28000},  {7, 4, 30000},  {45, 1, 45000},
        {45, 9, 45000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kxs::auth::failed_login_delay(seconds(c.first_s), c.failures), milliseconds(c.expected_ms))
            << "first " << c.first_s << " s, failure " << c.failures;
}

TEST(LoginPolicy, ALockHoldsForTheLockoutOnly) {
    const milliseconds lockout(15 * 60'000);
    const std::int64_t at = 1'700'000'000'000;
    EXPECT_FALSE(kxs::auth::lock_holds(0, at, lockout));
    EXPECT_TRUE(kxs::auth::lock_holds(at, at, lockout));
    EXPECT_TRUE(kxs::auth::lock_holds(at, at + lockout.count() - 1, lockout));
    // The lock ends exactly at its start plus the lockout, so that instant itself no longer holds.
    EXPECT_FALSE(kxs::auth::lock_holds(at, at + lockout.count(), lockout));
    // A lock recorded as 1 (a repository from before locks lapsed) is long over.
    EXPECT_FALSE(kxs::auth::lock_holds(1, at, lockout));
    // With an unbounded lockout even the lock recorded as 1 still holds, so the check must cope
    // with a lockout too large to add to the lock time.
    EXPECT_TRUE(kxs::auth::lock_holds(1, at, milliseconds::max()));
}

}  // namespace
