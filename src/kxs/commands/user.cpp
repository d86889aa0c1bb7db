// user_add, user_delete, user_edit, user_query, user_list.
#include <optional>
#include <string>
#include <vector>

#include "kxlib/platform/platform.h"
#include "kxproto/user.h"
#include "kxs/auth/password.h"
#include "kxs/auth/random.h"
#include "kxs/commands/access.h"
#include "kxs/commands/admin_rules.h"
#include "kxs/commands/commands.h"

namespace kxs::commands {

using kxlib::Result;
using kxlib::Status;
using kxproto::MsgKind;

namespace {

using kxproto::UserQueryItem;
using kxproto::UserRequest;

constexpr const char* user_columns =
    "SELECT id, name, fullname, email, description, created_by, created_host, time, password_hash, super_user "
    "FROM users";

struct Account {
    std::int64_t id = 0;
    std::string name, password_hash;
    bool super_user = false;
    UserQueryItem item;  // without `group`
};

Account account_from_row(const Row& r) {
    Account a;
    a.id = r.integer(0);
    a.name = r.text(1);
    a.password_hash = r.text(8);
    a.super_user = r.integer(9) != 0;
    a.item = UserQueryItem{r.text(1), r.text(2), r.text(3), r.text(4), "", r.text(5), r.text(6), r.integer(7)};
    return a;
}

Result<std::optional<Account>> find_account(Tx& tx, const std::string& name) {
    auto row = KX_TRY(tx.query_one(std::string(user_columns) + " WHERE name = ?", {name}));
    if (!row) return std::optional<Account>();
    return std::optional<Account>(account_from_row(*row));
}

Result<Account> existing_account(Tx& tx, const std::string& name) {
    auto found = KX_TRY(find_account(tx, name));
    if (!found) return kxlib::fail("user " + name + " does not exist.");
    return std::move(*found);
}

Result<std::string> groups_text(Tx& tx, std::int64_t user_id) {
    std::vector<std::string> names;
    for (const Row& r : KX_TRY(tx.query("SELECT g.name FROM user_groups ug JOIN groups_ g ON g.id = ug.group_id "
                                        "WHERE ug.user_id = ? ORDER BY g.name",
                                        {user_id})))
        names.push_back(r.text(0));
    return join_names(names);
}

Result<UserQueryItem> query_item(Tx& tx, const Account& account) {
    UserQueryItem item = account.item;
    item.group = KX_TRY(groups_text(tx, account.id));
    return item;
}

Status set_groups(Tx& tx, std::int64_t user_id, const std::string& text) {
    std::vector<std::int64_t> ids = KX_TRY(group_ids(tx, split_group_names(text)));
    KX_CHECK(tx.exec("DELETE FROM user_groups WHERE user_id = ?", {user_id}));
    for (std::int64_t g : ids)
        KX_CHECK(tx.exec("INSERT INTO user_groups (user_id, group_id) VALUES (?, ?)", {user_id, g}));
    return {};
}

// The account a request names; an empty name is the caller's own.
std::string target_name(const Context& ctx, const UserRequest& req) {
    return req.username.empty() ? ctx.caller.name : req.username;
}

}  // namespace

Status user_add(Context& ctx, UserRequest req) {
    auto tx = KX_TRY(ctx.meta.write());
    KX_CHECK(check_user_name(req.username));
    if (KX_TRY(find_account(*tx, req.username))) return kxlib::fail("user " + req.username + " already exists.");
    if (!req.passwd)
        return kxlib::fail("user_add needs a password (passwd) of at least " +
                           std::to_string(ctx.settings.password_min_length) + " characters.");
    KX_CHECK(check_new_password(ctx.settings, *req.passwd));
    std::string hash = KX_TRY(hash_password(*req.passwd));
    std::int64_t id = KX_TRY(tx->insert(
        "INSERT INTO users (name, fullname, email, description, password_hash, created_by, created_host, time) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?) RETURNING id",
        {req.username, req.fullname.value_or(""), req.email.value_or(""), req.desc.value_or(""), hash,
         ctx.caller.name, ctx.caller.host, kxlib::platform::now_ms()}));
    if (req.groups) KX_CHECK(set_groups(*tx, id, *req.groups));
    KX_CHECK(tx->commit());
    return ctx.reply(MsgKind::Ok, "user " + req.username + " added.");
}

Status user_delete(Context& ctx, UserRequest req) {
    auto tx = KX_TRY(ctx.meta.write());
    Account target = KX_TRY(existing_account(*tx, req.username));
    if (target.id == ctx.caller.id)
        return kxlib::fail("user " + target.name + " cannot delete their own account.");
    if (target.super_user) {
        auto supers = KX_TRY(tx->query_one("SELECT count(*) FROM users WHERE super_user <> 0"));
        if (supers && supers->integer(0) <= 1)
            return kxlib::fail("user " + target.name + " is the last super user and cannot be deleted.");
    }
    // The depot's history keeps naming its users: an account it refers to stays.
    auto uses = KX_TRY(tx->query_one(
        "SELECT (SELECT count(*) FROM workspaces WHERE owner_id = ?), (SELECT count(*) FROM changes WHERE user_id = ?),"
        " (SELECT count(*) FROM opened WHERE user_id = ?), (SELECT count(*) FROM locks WHERE user_id = ?),"
        " (SELECT count(*) FROM revisions WHERE user_id = ?)",
        {target.id, target.id, target.id, target.id, target.id}));
    if (uses && (uses->integer(0) || uses->integer(1) || uses->integer(2) || uses->integer(3) || uses->integer(4)))
        return kxlib::fail("user " + target.name + " cannot be deleted while the depot refers to it (workspaces: " +
                           std::to_string(uses->integer(0)) + ", changes and pending lists: " +
                           std::to_string(uses->integer(1)) + ", open files: " + std::to_string(uses->integer(2)) +
                           ", locks: " + std::to_string(uses->integer(3)) +
                           "); to shut the account out, give it a new password with user_edit.");
    // Tickets and group memberships go with the account.
    KX_CHECK(tx->exec("DELETE FROM users WHERE id = ?", {target.id}));
    KX_CHECK(tx->commit());
    return ctx.reply(MsgKind::Ok, "user " + target.name + " deleted.");
}

Status user_edit(Context& ctx, UserRequest req) {
    std::string name = target_name(ctx, req);
    auto tx = KX_TRY(ctx.meta.write());
    Account target = KX_TRY(existing_account(*tx, name));
    bool self = target.id == ctx.caller.id;
    bool admin = KX_TRY(is_admin(*tx, ctx.caller));
    if (!self) KX_CHECK(require_admin(*tx, ctx.caller));
    if (!admin) {
        if (req.groups || req.desc)
            return kxlib::fail("permission denied: changing the groups or the description of an account needs "
                               "Admin on //.");
        if (!req.passwd) return kxlib::fail("give your current password (passwd) to edit your own account.");
    }
    if (self && req.new_passwd && !req.passwd)
        return kxlib::fail("give your current password (passwd) to change your password.");
    if (req.new_passwd) KX_CHECK(check_new_password(ctx.settings, *req.new_passwd));
    if (req.passwd && !verify_password(*req.passwd, target.password_hash))
        return kxlib::fail("the current password of user " + target.name + " is wrong.");
    std::optional<std::string> new_hash;
    if (req.new_passwd) new_hash = KX_TRY(hash_password(*req.new_passwd));
    if (!req.fullname && !req.email && !req.desc && !req.groups && !new_hash)
        return ctx.reply(MsgKind::Ok, "user " + target.name + ": nothing to change.");

    if (req.fullname) KX_CHECK(tx->exec("UPDATE users SET fullname = ? WHERE id = ?", {*req.fullname, target.id}));
    if (req.email) KX_CHECK(tx->exec("UPDATE users SET email = ? WHERE id = ?", {*req.email, target.id}));
    if (req.desc) KX_CHECK(tx->exec("UPDATE users SET description = ? WHERE id = ?", {*req.desc, target.id}));
    if (req.groups) KX_CHECK(set_groups(*tx, target.id, *req.groups));
    if (new_hash) {
        KX_CHECK(tx->exec("UPDATE users SET password_hash = ? WHERE id = ?", {*new_hash, target.id}));
        // A new password ends every other session of the account.
        KX_CHECK(tx->exec("DELETE FROM tickets WHERE user_id = ? AND digest <> ?",
                          {target.id, self ? sha256_hex(req.header.uid) : std::string()}));
    }
    if (admin) KX_CHECK(keep_own_admin(*tx, ctx.caller));
    KX_CHECK(tx->commit());
    return ctx.reply(MsgKind::Ok, "user " + target.name + " updated.");
}

Status user_query(Context& ctx, UserRequest req) {
    auto tx = KX_TRY(ctx.meta.read());
    Account target = KX_TRY(existing_account(*tx, target_name(ctx, req)));
    UserQueryItem item = KX_TRY(query_item(*tx, target));
    return ctx.reply(MsgKind::Ok, kxlib::json::to_json(item));
}

Status user_list(Context& ctx, UserRequest) {
    auto tx = KX_TRY(ctx.meta.read());
    std::vector<UserQueryItem> items;
    for (const Row& r : KX_TRY(tx->query(std::string(user_columns) + " ORDER BY name")))
        items.push_back(KX_TRY(query_item(*tx, account_from_row(r))));
    return ctx.reply(MsgKind::Ok, kxlib::json::to_json(items));
}

}  // namespace kxs::commands
