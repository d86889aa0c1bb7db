/*
 * Runs the SQL for accounts, their failed-login state and their login tickets in the caller's
 * transaction. User rows are read through one column list and one converter, and one_user adds a
 * WHERE clause for the lookups by name and by id. Tickets are found, refreshed and removed by
 * digest. A ticket lookup joins to its account, so a request gets the user's id, name and
 * super-user flag in one query.
 */
#include "kxs/store/identity.h"

namespace kxs::store {

using kxlib::Result;
using kxlib::Status;
namespace {

constexpr std::string_view user_columns =
    "SELECT id, name, fullname, email, description, password_hash, super_user, failed_logins, locked,"
    " created_by, created_host, time FROM users";

// Positions follow user_columns; the locked column becomes locked_ms, and super_user is true for
// any nonzero value.
UserRecord user_from_row(const Row& r) {
    return {.id = r.integer(0),
            .name = r.text(1),
            .fullname = r.text(2),
            .email = r.text(3),
            .description = r.text(4),
            .password_hash = r.text(5),
            .super_user = r.integer(6) != 0,
            .failed_logins = r.integer(7),
            .locked_ms = r.integer(8),
            .created_by = r.text(9),
            .created_host = r.text(10),
            .time = r.integer(11)};
}

// The where text is appended directly to the column list, so it must begin with a space.
Result<std::optional<UserRecord>> one_user(Tx& tx, std::string_view where, const SqlParams& params) {
    auto row = KX_TRY(tx.query_one(std::string(user_columns) + std::string(where), params));
    if (!row) return std::optional<UserRecord>();
    return std::optional<UserRecord>(user_from_row(*row));
}

}  // namespace

Result<std::optional<UserRecord>> find_user(Tx& tx, const std::string& name) {
    return one_user(tx, " WHERE name = ?", {name});
}

Result<std::optional<UserRecord>> find_user_by_id(Tx& tx, std::int64_t id) {
    return one_user(tx, " WHERE id = ?", {id});
}

Result<std::vector<UserRecord>> list_users(Tx& tx) {
    std::vector<UserRecord> users;
    for (const Row& r : KX_TRY(tx.query(std::string(user_columns) + " ORDER BY name"))) users.push_back(user_from_row(r));
    return users;
}

// super_user is stored as 1 or 0; failed_logins and locked are not written, and the id in the
// record is not used.
Result<std::int64_t> add_user(Tx& tx, const UserRecord& u) {
    return tx.insert(
        "INSERT INTO users (name, fullname, email, description, password_hash, super_user, created_by, created_host,"
        " time) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id",
        {u.name, u.fullname, u.email, u.description, u.password_hash, std::int64_t{u.super_user ? 1 : 0},
         u.created_by, u.created_host, u.time});
}

Status delete_user(Tx& tx, std::int64_t id) { return tx.exec("DELETE FROM users WHERE id = ?", {id}); }

Status update_user(Tx& tx, std::int64_t id, const UserChanges& c) {
    if (c.fullname) KX_CHECK(tx.exec("UPDATE users SET fullname = ? WHERE id = ?", {*c.fullname, id}));
    if (c.email) KX_CHECK(tx.exec("UPDATE users SET email = ? WHERE id = ?", {*c.email, id}));
    if (c.description) KX_CHECK(tx.exec("UPDATE users SET description = ? WHERE id = ?", {*c.description, id}));
    if (c.password_hash)
        KX_CHECK(tx.exec("UPDATE users SET password_hash = ? WHERE id = ?", {*c.password_hash, id}));
    return {};
}

// A count query always yields a row; the zero branch only covers an absent one.
Result<std::int64_t> count_super_users(Tx& tx) {
    auto row = KX_TRY(tx.query_one("SELECT count(*) FROM users WHERE super_user <> 0"));
    return row ? row->integer(0) : 0;
}

Result<UserReferences> user_references(Tx& tx, std::int64_t id) {
    // This is one row of five scalar subqueries. The id is bound once per subquery, so the five
    // parameters and the five fields read below must stay in the same order.
    auto row = KX_TRY(tx.query_one(
        "SELECT (SELECT count(*) FROM workspaces WHERE owner_id = ?), (SELECT count(*) FROM changes WHERE user_id = ?),"
        " (SELECT count(*) FROM opened WHERE user_id = ?), (SELECT count(*) FROM locks WHERE user_id = ?),"
        " (SELECT count(*) FROM revisions WHERE user_id = ?)",
        {id, id, id, id, id}));
    if (!row) return UserReferences{};
    return UserReferences{row->integer(0), row->integer(1), row->integer(2), row->integer(3), row->integer(4)};
}

Status clear_login_failures(Tx& tx, std::int64_t user_id) {
    return tx.exec("UPDATE users SET failed_logins = 0, locked = 0 WHERE id = ?", {user_id});
}

// Stores the caller's numbers as given: this neither counts failures up nor decides when to lock.
Status record_login_failures(Tx& tx, std::int64_t user_id, std::int64_t failures_in_a_row, std::int64_t locked_ms) {
    return tx.exec("UPDATE users SET failed_logins = ?, locked = ? WHERE id = ?",
                   {failures_in_a_row, locked_ms, user_id});
}

Status add_ticket(Tx& tx, const TicketRecord& t) {
    return tx.exec("INSERT INTO tickets (digest, user_id, host, created, last_used) VALUES (?, ?, ?, ?, ?)",
                   {t.digest, t.user_id, t.host, t.created, t.last_used});
}

Result<std::optional<TicketHolder>> find_ticket_holder(Tx& tx, const std::string& digest) {
    // This is an inner join, so a ticket whose user row is gone is reported as not found.
    auto row = KX_TRY(tx.query_one(
        "SELECT u.id, u.name, u.super_user, t.last_used FROM tickets t JOIN users u ON u.id = t.user_id "
        "WHERE t.digest = ?",
        {digest}));
    if (!row) return std::optional<TicketHolder>();
    return std::optional<TicketHolder>(
        TicketHolder{row->integer(0), row->text(1), row->integer(2) != 0, row->integer(3)});
}

Status touch_ticket(Tx& tx, const std::string& digest, std::int64_t now_ms) {
    return tx.exec("UPDATE tickets SET last_used = ? WHERE digest = ?", {now_ms, digest});
}

Status delete_ticket(Tx& tx, const std::string& digest) {
    return tx.exec("DELETE FROM tickets WHERE digest = ?", {digest});
}

// Deletes every ticket of the user whose digest differs from kept_digest, leaving only rows with
// the kept digest.
Status delete_user_tickets(Tx& tx, std::int64_t user_id, const std::string& kept_digest) {
    return tx.exec("DELETE FROM tickets WHERE user_id = ? AND digest <> ?", {user_id, kept_digest});
}

}  // namespace kxs::store
