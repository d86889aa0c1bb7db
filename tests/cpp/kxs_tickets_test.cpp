/*
 * Tests ticket issue, check and revocation on a bare meta store. SetUp creates the schema and two
 * users, ann and bob, and each helper runs in its own write transaction. An issued ticket is 64
 * lowercase hex characters of which only the SHA-256 digest is stored. check_ticket matches the
 * ticket to the named user, refreshes its last_used, and deletes a ticket idle longer than the
 * ttl. age_tickets moves every last_used back to simulate idle time without waiting.
 */
#include <gtest/gtest.h>

#include "support/temp_dir.h"

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "kxs/auth/random.h"
#include "kxs/auth/tickets.h"
#include "kxs/store/meta_store.h"
#include "kxs/store/schema.h"

namespace {

namespace fs = std::filesystem;

// One hour in milliseconds; the ttl and last_used are both counted in milliseconds.
constexpr std::int64_t hour_ms = 3600 * 1000;

class Tickets : public ::testing::Test {
protected:
    void SetUp() override {
        auto store = kxs::store::open_sqlite_meta_store((dir_ / "meta.db").string(), true);
        ASSERT_TRUE(store) << store.error();
        meta_ = std::move(*store);
        auto tx = write();
        ASSERT_TRUE(kxs::store::create_schema(*tx));
        for (const char* name : {"ann", "bob"}) {
            // RETURNING id makes insert yield the new user's id.
            auto id = tx->insert("INSERT INTO users (name, password_hash, time) VALUES (?, 'x', 0) RETURNING id",
                                 {std::string(name)});
            ASSERT_TRUE(id) << id.error();
            (std::string(name) == "ann" ? ann_ : bob_) = *id;
        }
        ASSERT_TRUE(tx->commit());
    }
    // The store is closed here, before the member destructors remove the temporary folder that
    // holds meta.db.
    void TearDown() override {
        meta_.reset();
    }

    std::unique_ptr<kxs::store::Tx> write() {
        auto tx = meta_->write();
        EXPECT_TRUE(tx) << tx.error();
        return std::move(*tx);
    }
    std::string issue(std::int64_t user) {
        auto tx = write();
        auto ticket = kxs::auth::issue_ticket(*tx, user, "host1");
        EXPECT_TRUE(ticket) << ticket.error();
        EXPECT_TRUE(tx->commit());
        return *ticket;
    }
    // A ticket that does not match is a success holding no caller; only a store failure is an
    // error. The commit keeps any refresh or deletion the check made.
    std::optional<kxs::Caller> check(const std::string& user, const std::string& ticket, std::int64_t ttl = hour_ms) {
        auto tx = write();
        auto caller = kxs::auth::check_ticket(*tx, user, ticket, ttl);
        EXPECT_TRUE(caller) << caller.error();
        EXPECT_TRUE(tx->commit());
        return *caller;
    }
    // The query runs in a write transaction that is dropped uncommitted; it returns -1 on failure
    // or when no row comes back.
    std::int64_t count(const std::string& sql) {
        auto tx = write();
        auto row = tx->query_one(sql);
        return row && *row ? (*row)->integer(0) : -1;
    }
    // Shifts every ticket's last_used back by ms, as if that much time had passed since its last
    // use.
    void age_tickets(std::int64_t ms) {
        auto tx = write();
        ASSERT_TRUE(tx->exec("UPDATE tickets SET last_used = last_used - ?", {ms}));
        ASSERT_TRUE(tx->commit());
    }

    kxtest::TempDir dir_{"kxs_tickets"};
    std::unique_ptr<kxs::store::MetaStore> meta_;
    std::int64_t ann_ = 0, bob_ = 0;
};

TEST_F(Tickets, AnIssuedTicketNamesItsUserAndIsStoredOnlyAsADigest) {
    std::string ticket = issue(ann_);
    // 64 characters drawn only from lowercase hex digits.
    EXPECT_EQ(ticket.size(), 64u);
    EXPECT_EQ(ticket.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(issue(ann_), ticket);
    auto caller = check("ann", ticket);
    ASSERT_TRUE(caller);
    EXPECT_EQ(caller->id, ann_);
    EXPECT_EQ(caller->name, "ann");
    EXPECT_FALSE(caller->super_user);
    // The raw ticket never appears in the digest column; only its sha256_hex does.
    EXPECT_EQ(count("SELECT count(*) FROM tickets WHERE digest = '" + ticket + "'"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM tickets WHERE digest = '" + kxs::auth::sha256_hex(ticket) + "'"), 1);
}

TEST_F(Tickets, AWrongUserEmptyOrUnknownTicketIsNotValid) {
    std::string ticket = issue(ann_);
    EXPECT_FALSE(check("bob", ticket));
    EXPECT_FALSE(check("ann", ""));
    // 64 zeros has the right form but matches nothing, and dropping the first character leaves a
    // 63-character string that cannot match.
    EXPECT_FALSE(check("ann", std::string(64, '0')));
    EXPECT_FALSE(check("ann", ticket.substr(1)));
    EXPECT_TRUE(check("ann", ticket));  // the failed checks left it alone
}

TEST_F(Tickets, AnUnusedTicketExpiresAndIsRemoved) {
    std::string ticket = issue(ann_);
    // Idle for two hours against a one-hour ttl, the ticket fails and its row is deleted. A later
    // check with a ten-hour ttl still fails because the row is gone.
    age_tickets(2 * hour_ms);
    EXPECT_FALSE(check("ann", ticket, hour_ms));
    EXPECT_EQ(count("SELECT count(*) FROM tickets"), 0);
    EXPECT_FALSE(check("ann", ticket, 10 * hour_ms));  // gone for good
}

TEST_F(Tickets, UseRefreshesATicket) {
    std::string ticket = issue(ann_);
    // Each step ages the ticket by half an hour plus a second. The two together exceed the ttl,
    // but the check in between resets last_used, so each check sees only just over half an hour.
    age_tickets(hour_ms / 2 + 1000);
    EXPECT_TRUE(check("ann", ticket, hour_ms));  // refreshed here
    age_tickets(hour_ms / 2 + 1000);
    EXPECT_TRUE(check("ann", ticket, hour_ms));
}

TEST_F(Tickets, RevokingEndsOnlyThatTicket) {
    std::string first = issue(ann_), second = issue(ann_), bobs = issue(bob_);
    auto tx = write();
    // Revocation takes the raw ticket and must leave ann's other ticket and bob's ticket valid.
    ASSERT_TRUE(kxs::auth::revoke_ticket(*tx, first));
    ASSERT_TRUE(tx->commit());
    EXPECT_FALSE(check("ann", first));
    EXPECT_TRUE(check("ann", second));
    EXPECT_TRUE(check("bob", bobs));
}

TEST_F(Tickets, DeletingTheUserEndsItsTickets) {
    std::string ticket = issue(bob_);
    auto tx = write();
    // Removing the user row must also remove the user's tickets, as the table count of 0 confirms.
    ASSERT_TRUE(tx->exec("DELETE FROM users WHERE id = ?", {bob_}));
    ASSERT_TRUE(tx->commit());
    EXPECT_FALSE(check("bob", ticket));
    EXPECT_EQ(count("SELECT count(*) FROM tickets"), 0);
}

}  // namespace
