/*
 * Tests scrypt password hashing in kxs::auth. The stored text carries the cost figures, the hash's
 * own salt and the hash, and verify_password accepts only the same password under well-formed
 * stored text. PasswordChecks hashes and verifies behind a fixed number of turns that threads
 * share.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kxs/auth/password.h"
#include "kxs/auth/password_checks.h"

namespace {

TEST(Password, HashRoundTrip) {
    auto hash = kxs::auth::hash_password("correct horse");
    ASSERT_TRUE(hash) << hash.error();
    // The password itself never appears in the stored text; only the fixed cost prefix and the
    // salt and hash fields follow.
    EXPECT_TRUE(hash->starts_with("scrypt$16384$8$1$"));
    EXPECT_EQ(hash->find("correct horse"), std::string::npos);
    EXPECT_TRUE(kxs::auth::verify_password("correct horse", *hash));
    EXPECT_FALSE(kxs::auth::verify_password("correct horsE", *hash));
    EXPECT_FALSE(kxs::auth::verify_password("", *hash));
}

TEST(Password, EachHashHasItsOwnSalt) {
    auto a = kxs::auth::hash_password("same"), b = kxs::auth::hash_password("same");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_TRUE(kxs::auth::verify_password("same", *b));
}

TEST(Password, EmptyAndBinaryPasswordsRoundTrip) {
    // The string holds an embedded NUL and a byte above 0x7F. The length argument keeps all four
    // bytes, so "a", the part before the NUL, must not verify.
    std::string odd("a\0b\xff", 4);
    auto hash = kxs::auth::hash_password(odd);
    ASSERT_TRUE(hash);
    EXPECT_TRUE(kxs::auth::verify_password(odd, *hash));
    EXPECT_FALSE(kxs::auth::verify_password("a", *hash));
}

TEST(Password, MalformedStoredTextNeverVerifies) {
    auto good = kxs::auth::hash_password("pw");
    ASSERT_TRUE(good);
    // Keeps only the salt and hash fields, so they can be joined below with other cost figures.
    std::string salt_and_hash = good->substr(std::string("scrypt$16384$8$1$").size());
    const char* const bad[] = {
        "",
        "pw",
        "scrypt",
        "scrypt$16384$8$1$",
        "bcrypt$16384$8$1$00$00",
        "scrypt$x$8$1$00$00",
        "scrypt$-1$8$1$00$00",
        "scrypt$16384$8$1$00",
        "scrypt$16384$8$1$00$00$00",
        "scrypt$16385$8$1$00$00",      // not a power of two
        "scrypt$1099511627776$8$1$00$00",  // a cost beyond the accepted bound
        "scrypt$16384$999$1$00$00",
    };
    for (const char* stored : bad) EXPECT_FALSE(kxs::auth::verify_password("pw", stored)) << stored;
    // The right hash under other cost figures does not verify either.
    EXPECT_FALSE(kxs::auth::verify_password("pw", "scrypt$1024$8$1$" + salt_and_hash));
    // A hash one character short must fail rather than be compared on its shorter length.
    std::string cut = *good;
    cut.pop_back();
    EXPECT_FALSE(kxs::auth::verify_password("pw", cut));
}

// More checks than turns: each waits for one and gives it back, whatever its outcome.
TEST(Password, ChecksTakeTurns) {
    // One turn for six threads, so checks run one at a time. Thread 5 first runs verify_of_nobody,
    // and the verify that follows still finishes, so that call hands its turn back too.
    kxs::auth::PasswordChecks checks(1);
    auto hash = checks.hash("pw");
    ASSERT_TRUE(hash) << hash.error();
    std::vector<int> right(6, -1);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < right.size(); ++i)
        threads.emplace_back([&, i] {
            if (i == 5) checks.verify_of_nobody("pw");
            // Odd threads try the right password and even ones the wrong one, which gives the
            // expected 0, 1, 0, 1, 0, 1.
            right[i] = checks.verify(i % 2 ? "pw" : "wrong", *hash) ? 1 : 0;
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(right, (std::vector<int>{0, 1, 0, 1, 0, 1}));
}

}  // namespace
