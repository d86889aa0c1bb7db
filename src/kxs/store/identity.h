#pragma once
// Accounts, their login tickets and their failed-login counts: the users and
// tickets tables.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kxlib/records.h"
#include "kxs/store/meta_store.h"

namespace kxs::store {

struct UserRecord {
    std::int64_t id = 0;
    std::string name;
    std::string fullname;
    std::string email;
    std::string description;
    std::string password_hash;
    bool super_user = false;
    std::int64_t failed_logins = 0;  // failed password logins in a row
    std::int64_t locked_ms = 0;      // when the login was locked; 0: not locked
    std::string created_by;
    std::string created_host;
    std::int64_t time = 0;
};
KX_RECORD(UserRecord, id, name, fullname, email, description, password_hash, super_user, failed_logins, locked_ms,
          created_by, created_host, time)

kxlib::Result<std::optional<UserRecord>> find_user(Tx& tx, const std::string& name);
kxlib::Result<std::optional<UserRecord>> find_user_by_id(Tx& tx, std::int64_t id);
// Every account, by name.
kxlib::Result<std::vector<UserRecord>> list_users(Tx& tx);
// Adds the account (its id is ignored) with no failed logins; returns its id.
kxlib::Result<std::int64_t> add_user(Tx& tx, const UserRecord& user);
// Deletes the account with its tickets and group memberships.
kxlib::Status delete_user(Tx& tx, std::int64_t id);

// What an edit sets; an absent member stays as it is.
struct UserChanges {
    std::optional<std::string> fullname;
    std::optional<std::string> email;
    std::optional<std::string> description;
    std::optional<std::string> password_hash;
};
kxlib::Status update_user(Tx& tx, std::int64_t id, const UserChanges& changes);

kxlib::Result<std::int64_t> count_super_users(Tx& tx);

// The rows of the depot's history and work that name an account.
struct UserReferences {
    std::int64_t workspaces = 0;
    std::int64_t changes = 0;  // changes and pending lists
    std::int64_t opened = 0;
    std::int64_t locks = 0;
    std::int64_t revisions = 0;
    bool any() const { return workspaces || changes || opened || locks || revisions; }
};
kxlib::Result<UserReferences> user_references(Tx& tx, std::int64_t id);

// ---- failed logins ----
// A login that succeeded or was unlocked: no failures, no lock.
kxlib::Status clear_login_failures(Tx& tx, std::int64_t user_id);
kxlib::Status record_login_failures(Tx& tx, std::int64_t user_id, std::int64_t failures_in_a_row,
                                    std::int64_t locked_ms);

// ---- tickets (kept only as their digest) ----
struct TicketRecord {
    std::string digest;
    std::int64_t user_id = 0;
    std::string host;
    std::int64_t created = 0;
    std::int64_t last_used = 0;
};
KX_RECORD(TicketRecord, digest, user_id, host, created, last_used)

// A ticket's account as a request's caller needs it.
struct TicketHolder {
    std::int64_t user_id = 0;
    std::string user_name;
    bool super_user = false;
    std::int64_t last_used = 0;
};
KX_RECORD(TicketHolder, user_id, user_name, super_user, last_used)

kxlib::Status add_ticket(Tx& tx, const TicketRecord& ticket);
kxlib::Result<std::optional<TicketHolder>> find_ticket_holder(Tx& tx, const std::string& digest);
kxlib::Status touch_ticket(Tx& tx, const std::string& digest, std::int64_t now_ms);
kxlib::Status delete_ticket(Tx& tx, const std::string& digest);
// Ends every session of the account but the one whose ticket digest is kept.
kxlib::Status delete_user_tickets(Tx& tx, std::int64_t user_id, const std::string& kept_digest = {});

}  // namespace kxs::store
