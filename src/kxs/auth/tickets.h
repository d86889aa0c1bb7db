#pragma once
// Login tickets: 256-bit random values handed to the client once and kept
// only as their SHA-256 digest, bound to one user, expiring when unused.
#include <cstdint>
#include <optional>
#include <string>

#include "kxs/context.h"

namespace kxs::auth {

// A new ticket for the user; returns the ticket text.
kxlib::Result<std::string> issue_ticket(store::Tx& tx, std::int64_t user_id, const std::string& host);
// The caller a ticket names when it is valid for this user name and unexpired;
// refreshes its last use.
kxlib::Result<std::optional<Caller>> check_ticket(store::Tx& tx, const std::string& user, const std::string& ticket,
                                                  std::int64_t ttl_ms);
// check_ticket in its own transactions, writing only when the ticket's last
// use is due to be refreshed or the ticket has expired.
kxlib::Result<std::optional<Caller>> authenticate_ticket(store::MetaStore& meta, const std::string& user,
                                                         const std::string& ticket, std::int64_t ttl_ms);
kxlib::Status revoke_ticket(store::Tx& tx, const std::string& ticket);

}  // namespace kxs::auth
