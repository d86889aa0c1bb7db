// user_add, user_delete, user_edit, user_query, user_list.
#include <optional>
#include <string>
#include <vector>

#include "kxlib/platform/platform.h"
#include "kxproto/user.h"
#include "kxs/auth/password_checks.h"
#include "kxs/auth/random.h"
#include "kxs/commands/access.h"
#include "kxs/commands/admin_rules.h"
#include "kxs/commands/commands.h"
#include "kxs/store/groups.h"
#include "kxs/store/identity.h"

namespace kxs::commands {

using kxlib::Result;
using kxlib::Status;
using kxproto::MsgKind;

namespace {

using kxproto::UserQueryItem;
using kxproto::UserRequest;

// Looks the name up with store::find_user and turns an absent account into a NotFound failure, so
// every command below can use the returned record as present; the record is moved out of the
// optional.
Result<store::UserRecord> existing_account(store::Tx& tx, const std::string& name) {
    auto found = KX_TRY(store::find_user(tx, name));
    if (!found) return kxlib::fail("user " + name + " does not exist.", kxlib::ErrorKind::NotFound);
    return std::move(*found);
}

// Builds one reply entry from the account's stored fields plus its group names, joined into one
// text by join_names; this is one group lookup per account, so user_list makes one per listed
// user.
Result<UserQueryItem> query_item(store::Tx& tx, const store::UserRecord& account) {
    std::vector<std::string> groups = KX_TRY(store::user_group_names(tx, account.id));
    return UserQueryItem{account.name,
                         account.fullname,
                         account.email,
                         account.description,
                         join_names(groups),
                         account.created_by,
                         account.created_host,
                         account.time};
}

// Replaces the account's membership with the groups named in text: the names are split, resolved
// to ids by group_ids (a failure there fails the whole command), then stored with
// store::set_user_groups.
Status set_groups(store::Tx& tx, std::int64_t user_id, const std::string& text) {
    std::vector<std::int64_t> ids = KX_TRY(group_ids(tx, split_group_names(text)));
    return store::set_user_groups(tx, user_id, ids);
}

// The account a request names; an empty name is the caller's own.
std::string target_name(const Context& ctx, const UserRequest& req) {
    return req.username.empty() ? ctx.caller.name : req.username;
}

}  // namespace

// The name check, the existence test and the insert all run inside one write transaction, so the
// test and the insert see the same state; any failure returns before commit.
Status user_add(Context& ctx, UserRequest req) {
    auto tx = KX_TRY(ctx.meta.write());
    KX_CHECK(check_user_name(req.username));
    if (KX_TRY(store::find_user(*tx, req.username)))
        return kxlib::fail("user " + req.username + " already exists.", kxlib::ErrorKind::Conflict);
    // passwd is optional in the request but required here; the message quotes the configured
    // minimum length so the caller knows what to send.
    if (!req.passwd)
        return kxlib::fail("user_add needs a password (passwd) of at least " +
                           std::to_string(ctx.settings.password_min_length) + " characters.");
    // The password is hashed only after check_new_password accepts it.
    KX_CHECK(check_new_password(ctx.settings, *req.passwd));
    std::string hash = KX_TRY(ctx.depot.password_checks().hash(*req.passwd));
    store::UserRecord account;
    account.name = req.username;
    account.fullname = req.fullname.value_or("");
    account.email = req.email.value_or("");
    account.description = req.desc.value_or("");
    account.password_hash = std::move(hash);
    account.created_by = ctx.caller.name;
    account.created_host = ctx.caller.host;
    account.time = kxlib::platform::now_ms();
    std::int64_t id = KX_TRY(store::add_user(*tx, account));
    // Groups are set after add_user because set_groups needs the new account's id.
    if (req.groups) KX_CHECK(set_groups(*tx, id, *req.groups));
    KX_CHECK(tx->commit());
    return ctx.reply(MsgKind::Ok, "user " + req.username + " added.");
}

Status user_delete(Context& ctx, UserRequest req) {
    auto tx = KX_TRY(ctx.meta.write());
    store::UserRecord target = KX_TRY(existing_account(*tx, req.username));
    // A caller can never delete the account it is signed in as; this is checked before the
    // super-user count.
    if (target.id == ctx.caller.id)
        return kxlib::fail("user " + target.name + " cannot delete their own account.");
    // count_super_users includes the target itself, so a count of 1 means it is the only one left.
    if (target.super_user && KX_TRY(store::count_super_users(*tx)) <= 1)
        return kxlib::fail("user " + target.name + " is the last super user and cannot be deleted.");
    // The depot's history keeps naming its users: an account it refers to stays.
    store::UserReferences uses = KX_TRY(store::user_references(*tx, target.id));
    // A nonzero count of workspaces, changes, open files or locks refuses the deletion, and the
    // message reports all four counts.
    if (uses.any())
        return kxlib::fail("user " + target.name + " cannot be deleted while the depot refers to it (workspaces: " +
                           std::to_string(uses.workspaces) + ", changes and pending lists: " +
                           std::to_string(uses.changes) + ", open files: " + std::to_string(uses.opened) +
                           ", locks: " + std::to_string(uses.locks) +
                           "); to shut the account out, give it a new password with user_edit.");
    // Tickets and group memberships go with the account.
    KX_CHECK(store::delete_user(*tx, target.id));
    KX_CHECK(tx->commit());
    return ctx.reply(MsgKind::Ok, "user " + target.name + " deleted.");
}

// Two facts decide what may change: self (the caller's own account) and admin. A non-admin can
// only edit itself, since require_admin fails otherwise, and must give passwd and may not touch
// groups or description. Example: an admin editing another user may send new_passwd without
// passwd, because the self check below does not apply; a non-admin sending new_passwd without
// passwd fails at the !admin check first.
Status user_edit(Context& ctx, UserRequest req) {
    std::string name = target_name(ctx, req);
    auto tx = KX_TRY(ctx.meta.write());
    store::UserRecord target = KX_TRY(existing_account(*tx, name));
    bool self = target.id == ctx.caller.id;
    bool admin = KX_TRY(is_admin(*tx, ctx.caller));
    if (!self) KX_CHECK(require_admin(*tx, ctx.caller));
    if (!admin) {
        if (req.groups || req.desc)
            return kxlib::fail("permission denied: changing the groups or the description of an account needs "
                               "Admin on //.");
        if (!req.passwd) return kxlib::fail("give your current password (passwd) to edit your own account.");
    }
    // Even an admin must give the current password to change its own.
    if (self && req.new_passwd && !req.passwd)
        return kxlib::fail("give your current password (passwd) to change your password.");
    if (req.new_passwd) KX_CHECK(check_new_password(ctx.settings, *req.new_passwd));
    // Whenever passwd is given it is verified against the target's stored hash, whoever the caller
    // is.
    if (req.passwd && !ctx.depot.password_checks().verify(*req.passwd, target.password_hash))
        return kxlib::fail("the current password of user " + target.name + " is wrong.");
    // password_hash starts empty and is filled only for a new password; the check below tests it
    // rather than new_passwd.
    store::UserChanges changes{req.fullname, req.email, req.desc, std::nullopt};
    if (req.new_passwd) changes.password_hash = KX_TRY(ctx.depot.password_checks().hash(*req.new_passwd));
    // Groups are not part of UserChanges, so they are tested separately here.
    if (!req.fullname && !req.email && !req.desc && !req.groups && !changes.password_hash)
        return ctx.reply(MsgKind::Ok, "user " + target.name + ": nothing to change.");

    KX_CHECK(store::update_user(*tx, target.id, changes));
    if (req.groups) KX_CHECK(set_groups(*tx, target.id, *req.groups));
    // A new password ends every other session of the account.
    if (changes.password_hash)
        KX_CHECK(store::delete_user_tickets(*tx, target.id, self ? auth::sha256_hex(req.header.uid) : std::string()));
    // Runs after the groups are set and before commit, so it sees the new memberships within the
    // same transaction.
    if (admin) KX_CHECK(keep_own_admin(*tx, ctx.caller));
    KX_CHECK(tx->commit());
    return ctx.reply(MsgKind::Ok, "user " + target.name + " updated.");
}

// Needs only a read transaction; an empty username queries the caller's own account.
Status user_query(Context& ctx, UserRequest req) {
    auto tx = KX_TRY(ctx.meta.read());
    store::UserRecord target = KX_TRY(existing_account(*tx, target_name(ctx, req)));
    UserQueryItem item = KX_TRY(query_item(*tx, target));
    return ctx.reply(MsgKind::Ok, kxlib::json::to_json(item));
}

// One query_item per account, in the order list_users returns them; any failure fails the whole
// list.
Status user_list(Context& ctx, UserRequest) {
    auto tx = KX_TRY(ctx.meta.read());
    std::vector<UserQueryItem> items;
    for (const store::UserRecord& account : KX_TRY(store::list_users(*tx)))
        items.push_back(KX_TRY(query_item(*tx, account)));
    return ctx.reply(MsgKind::Ok, kxlib::json::to_json(items));
}

}  // namespace kxs::commands
