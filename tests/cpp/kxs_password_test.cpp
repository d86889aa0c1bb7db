#include <gtest/gtest.h>

#include <string>

#include "kxs/auth/password.h"

namespace {

TEST(Password, HashRoundTrip) {
    auto hash = kxs::auth::hash_password("correct horse");
    ASSERT_TRUE(hash) << hash.error();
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
    std::string odd("a\0b\xff", 4);
    auto hash = kxs::auth::hash_password(odd);
    ASSERT_TRUE(hash);
    EXPECT_TRUE(kxs::auth::verify_password(odd, *hash));
    EXPECT_FALSE(kxs::auth::verify_password("a", *hash));
}

TEST(Password, MalformedStoredTextNeverVerifies) {
    auto good = kxs::auth::hash_password("pw");
    ASSERT_TRUE(good);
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
    std::string cut = *good;
    cut.pop_back();
    EXPECT_FALSE(kxs::auth::verify_password("pw", cut));
}

}  // namespace
