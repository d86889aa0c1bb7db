/*
 * Issues, checks and revokes login tickets, keeping only the SHA-256 hex of each ticket in the
 * store. check_ticket deletes a ticket whose last use is older than the lifetime, and otherwise
 * stamps the current time as its last use. authenticate_ticket first answers from a read
 * transaction, and falls back to check_ticket in a write transaction only when a refresh or expiry
 * is due.
 */
#include "kxs/auth/tickets.h"

#include "kxlib/platform/platform.h"
#include "kxs/auth/random.h"
#include "kxs/store/identity.h"

namespace kxs::auth {

using kxlib::Result;
using kxlib::Status;
namespace {

Caller caller_of(const store::TicketHolder& holder) {
    return Caller{holder.user_id, holder.user_name, {}, holder.super_user};
}

}  // namespace

Result<std::string> issue_ticket(store::Tx& tx, std::int64_t user_id, const std::string& host) {
    // 32 random bytes give 64 hex characters. The client receives this text; the store receives
    // only its digest.
    std::string ticket = KX_TRY(random_hex(32));
    std::int64_t now = kxlib::platform::now_ms();
    // Both time fields of the new record start at the same now.
    KX_CHECK(store::add_ticket(tx, store::TicketRecord{sha256_hex(ticket), user_id, host, now, now}));
    return ticket;
}

Result<std::optional<Caller>> check_ticket(store::Tx& tx, const std::string& user, const std::string& ticket,
                                           std::int64_t ttl_ms) {
    // An empty ticket never matches, and no store lookup is made for it.
    if (ticket.empty()) return std::optional<Caller>();
    std::string digest = sha256_hex(ticket);
    auto holder = KX_TRY(store::find_ticket_holder(tx, digest));
    // A ticket presented under another user's name is treated like an unknown one.
    if (!holder || holder->user_name != user) return std::optional<Caller>();
    std::int64_t now = kxlib::platform::now_ms();
    // With a ttl of 60000 ms, a ticket last used 60001 ms ago is deleted and refused; one last
    // used exactly 60000 ms ago still passes.
    if (now - holder->last_used > ttl_ms) {
        KX_CHECK(store::delete_ticket(tx, digest));
        return std::optional<Caller>();
    }
    KX_CHECK(store::touch_ticket(tx, digest, now));
    return std::optional<Caller>(caller_of(*holder));
}

Result<std::optional<Caller>> authenticate_ticket(store::MetaStore& meta, const std::string& user,
                                                  const std::string& ticket,
                                                  std::int64_t ttl_ms) {
    if (ticket.empty()) return std::optional<Caller>();
    {
        // Most requests only read: the last use is written again only once it
        // is older than a tenth of the lifetime, so reads take no write lock.
        auto tx = KX_TRY(meta.read());
        auto holder = KX_TRY(store::find_ticket_holder(*tx, sha256_hex(ticket)));
        if (!holder || holder->user_name != user) return std::optional<Caller>();
        std::int64_t age = kxlib::platform::now_ms() - holder->last_used;
        // With a ttl of 600000 ms, uses within 60000 ms of the last refresh are answered by the
        // read alone. A negative age, from a clock set back, skips this shortcut.
        if (age >= 0 && age <= ttl_ms / 10) return std::optional<Caller>(caller_of(*holder));
    }
    // The ticket is looked up again under the write lock, since it may have changed between the
    // two transactions.
    auto tx = KX_TRY(meta.write());
    auto caller = KX_TRY(check_ticket(*tx, user, ticket, ttl_ms));
    // Commits even when the result is empty, so the deletion of an expired ticket is kept.
    KX_CHECK(tx->commit());
    return caller;
}

Status revoke_ticket(store::Tx& tx, const std::string& ticket) {
    return store::delete_ticket(tx, sha256_hex(ticket));
}

}  // namespace kxs::auth
