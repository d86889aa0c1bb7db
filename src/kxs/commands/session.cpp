// login, logout, unlock_login and info.
#include <chrono>
#include <ctime>
#include <optional>

#include "kxlib/platform/platform.h"
#include "kxproto/info.h"
#include "kxproto/session.h"
#include "kxs/auth/login_policy.h"
#include "kxs/auth/password_checks.h"
#include "kxs/auth/tickets.h"
#include "kxs/commands/access.h"
#include "kxs/commands/commands.h"
#include "kxs/store/identity.h"

namespace kxs::commands {

using kxlib::Status;
using kxproto::MsgKind;

namespace {

constexpr const char* server_version = "kxs 1.3.0";
constexpr const char* bad_login = "login failed: wrong user name or password.";

std::string utc_text(std::int64_t ms) {
    std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return text;
}

std::string locked_text(const std::string& user) {
    return "login of user " + user + " is locked after too many failed attempts; an administrator can unlock it.";
}

// The answer to a failed login waits; the service sends it without a worker waiting.
Status refuse_login(Context& ctx, const std::string& text, std::int64_t failures_in_a_row) {
    ctx.error_delay = auth::failed_login_delay(std::chrono::seconds(ctx.settings.failed_login_sleep),
                                               failures_in_a_row);
    return kxlib::fail(text);
}

// A password login: checks the lock and the password, counts failures in a
// row (locking the login at the limit), issues a ticket. The password is
// checked outside the write transaction, so that a burst of wrong passwords
// does not hold up every other writer.
Status password_login(Context& ctx, const kxproto::LoginRequest& req) {
    const std::string& name = req.header.user;
    std::optional<store::UserRecord> user;
    {
        auto tx = KX_TRY(ctx.meta.read());
        user = KX_TRY(store::find_user(*tx, name));
    }
    if (!user) {
        // Answered like a first wrong password of an existing user.
        ctx.depot.password_checks().verify_of_nobody(req.passwd);
        return refuse_login(ctx, bad_login, 1);
    }
    if (auth::lock_holds(user->locked_ms, kxlib::platform::now_ms(), ctx.settings.lockout))
        return refuse_login(ctx, locked_text(name), 1);
    bool right = ctx.depot.password_checks().verify(req.passwd, user->password_hash);

    // Decided again under the write lock: concurrent logins may have counted
    // failures, locked the login or changed its password meanwhile.
    auto tx = KX_TRY(ctx.meta.write());
    auto current = KX_TRY(store::find_user_by_id(*tx, user->id));
    if (!current) return refuse_login(ctx, bad_login, 1);
    std::int64_t now_ms = kxlib::platform::now_ms();
    if (auth::lock_holds(current->locked_ms, now_ms, ctx.settings.lockout))
        return refuse_login(ctx, locked_text(name), 1);
    if (right && current->password_hash == user->password_hash) {
        KX_CHECK(store::clear_login_failures(*tx, user->id));
        std::string ticket = KX_TRY(auth::issue_ticket(*tx, user->id, req.header.host));
        KX_CHECK(tx->commit());
        return ctx.reply(MsgKind::Ok, ticket);
    }
    // A lock that has lapsed starts the count afresh.
    std::int64_t failures = (current->locked_ms != 0 ? 0 : current->failed_logins) + 1;
    std::int64_t lock = failures >= ctx.settings.failed_login_limit ? now_ms : 0;
    KX_CHECK(store::record_login_failures(*tx, user->id, failures, lock));
    KX_CHECK(tx->commit());
    return refuse_login(ctx, bad_login, failures);
}

}  // namespace

Status login(Context& ctx, kxproto::LoginRequest req) {
    if (!req.passwd.empty()) return password_login(ctx, req);
    // An empty password revalidates the ticket.
    auto tx = KX_TRY(ctx.meta.write());
    auto caller = KX_TRY(auth::check_ticket(*tx, req.header.user, req.header.uid,
                                            std::chrono::milliseconds(ctx.settings.ticket_ttl).count()));
    KX_CHECK(tx->commit());
    if (!caller) return kxlib::fail("login required: the ticket is missing, expired or not valid for user " +
                                    req.header.user + "; log in again.");
    return ctx.reply(MsgKind::Ok, "user " + req.header.user + " ticket is valid.");
}

Status logout(Context& ctx, kxproto::Header req) {
    auto tx = KX_TRY(ctx.meta.write());
    KX_CHECK(auth::revoke_ticket(*tx, req.uid));
    KX_CHECK(tx->commit());
    return ctx.reply(MsgKind::Ok, "user " + ctx.caller.name + " logout.");
}

Status unlock_login(Context& ctx, kxproto::UnlockLoginRequest req) {
    auto tx = KX_TRY(ctx.meta.write());
    auto outcome = KX_TRY(auth::clear_login_lock(*tx, req.name, kxlib::platform::now_ms(), ctx.settings.lockout));
    if (outcome == auth::UnlockOutcome::NoSuchUser)
        return kxlib::fail("user " + req.name + " does not exist.", kxlib::ErrorKind::NotFound);
    KX_CHECK(tx->commit());
    if (outcome == auth::UnlockOutcome::WasNotLocked)
        return ctx.reply(MsgKind::Warning, "login of user " + req.name + " is not locked.");
    return ctx.reply(MsgKind::Ok, "login of user " + req.name + " unlocked.");
}

Status info(Context& ctx, kxproto::Header) {
    kxproto::SerInfo info{
        .ser_version = server_version,
        .ip_port = ctx.server.address,
        .arc_root = ctx.settings.root,
        .hash_data_root = kxlib::platform::join(ctx.settings.root, "objects"),
        .login_expired_time = static_cast<std::uint64_t>(ctx.settings.ticket_ttl.count() / 60),
        .login_failed_tolerance = static_cast<std::uint64_t>(ctx.settings.failed_login_limit),
        .login_failed_sleep = static_cast<std::uint64_t>(ctx.settings.failed_login_sleep),
        .password_min_length = static_cast<std::uint64_t>(ctx.settings.password_min_length),
        .server_online_time = utc_text(ctx.server.started_ms),
    };
    return ctx.reply(MsgKind::Ok, kxlib::json::to_json(info));
}

}  // namespace kxs::commands
