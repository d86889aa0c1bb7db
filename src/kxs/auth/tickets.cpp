#include "kxs/auth/tickets.h"

#include "kxlib/platform/platform.h"
#include "kxs/auth/random.h"

namespace kxs {

using kxlib::Result;
using kxlib::Status;

Result<std::string> issue_ticket(Tx& tx, std::int64_t user_id, const std::string& host) {
    std::string ticket = KX_TRY(random_hex(32));
    std::int64_t now = kxlib::platform::now_ms();
    KX_CHECK(tx.exec("INSERT INTO tickets (digest, user_id, host, created, last_used) VALUES (?, ?, ?, ?, ?)",
                     {sha256_hex(ticket), user_id, host, now, now}));
    return ticket;
}

Result<std::optional<Caller>> check_ticket(Tx& tx, const std::string& user, const std::string& ticket,
                                           std::int64_t ttl_ms) {
    if (ticket.empty()) return std::optional<Caller>();
    std::string digest = sha256_hex(ticket);
    auto row = KX_TRY(tx.query_one(
        "SELECT u.id, u.name, u.super_user, t.last_used FROM tickets t JOIN users u ON u.id = t.user_id "
        "WHERE t.digest = ?",
        {digest}));
    if (!row || row->text(1) != user) return std::optional<Caller>();
    std::int64_t now = kxlib::platform::now_ms();
    if (now - row->integer(3) > ttl_ms) {
        KX_CHECK(tx.exec("DELETE FROM tickets WHERE digest = ?", {digest}));
        return std::optional<Caller>();
    }
    KX_CHECK(tx.exec("UPDATE tickets SET last_used = ? WHERE digest = ?", {now, digest}));
    return std::optional<Caller>(Caller{row->integer(0), row->text(1), {}, row->integer(2) != 0});
}

Result<std::optional<Caller>> authenticate_ticket(MetaStore& meta, const std::string& user, const std::string& ticket,
                                                  std::int64_t ttl_ms) {
    if (ticket.empty()) return std::optional<Caller>();
    {
        // Most requests only read: the last use is written again only once it
        // is older than a tenth of the lifetime, so reads take no write lock.
        auto tx = KX_TRY(meta.read());
        auto row = KX_TRY(tx->query_one(
            "SELECT u.id, u.name, u.super_user, t.last_used FROM tickets t JOIN users u ON u.id = t.user_id "
            "WHERE t.digest = ?",
            {sha256_hex(ticket)}));
        if (!row || row->text(1) != user) return std::optional<Caller>();
        std::int64_t age = kxlib::platform::now_ms() - row->integer(3);
        if (age >= 0 && age <= ttl_ms / 10)
            return std::optional<Caller>(Caller{row->integer(0), row->text(1), {}, row->integer(2) != 0});
    }
    auto tx = KX_TRY(meta.write());
    auto caller = KX_TRY(check_ticket(*tx, user, ticket, ttl_ms));
    KX_CHECK(tx->commit());
    return caller;
}

Status revoke_ticket(Tx& tx, const std::string& ticket) {
    return tx.exec("DELETE FROM tickets WHERE digest = ?", {sha256_hex(ticket)});
}

}  // namespace kxs
