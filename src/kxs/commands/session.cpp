// login, logout, unlock_login and info.
#include <chrono>
#include <ctime>
#include <thread>

#include "kxlib/platform/platform.h"
#include "kxproto/info.h"
#include "kxproto/session.h"
#include "kxs/auth/password.h"
#include "kxs/auth/tickets.h"
#include "kxs/commands/access.h"
#include "kxs/commands/commands.h"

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

// A password login: checks the lock and the password, counts failures, issues a ticket.
Status password_login(Context& ctx, const kxproto::LoginRequest& req) {
    auto tx = KX_TRY(ctx.meta.write());
    auto user = KX_TRY(tx->query_one("SELECT id, password_hash, failed_logins, locked FROM users WHERE name = ?",
                                     {req.header.user}));
    if (user && user->integer(3) != 0) {
        return kxlib::fail("login of user " + req.header.user +
                           " is locked after too many failed attempts; an administrator can unlock it.");
    }
    if (!user || !verify_password(req.passwd, user->text(1))) {
        if (user) {
            std::int64_t failures = user->integer(2) + 1;
            bool lock = failures >= ctx.settings.failed_login_limit;
            KX_CHECK(tx->exec("UPDATE users SET failed_logins = ?, locked = ? WHERE id = ?",
                              {failures, std::int64_t{lock}, user->integer(0)}));
            KX_CHECK(tx->commit());
        }
        if (ctx.settings.failed_login_sleep > 0)
            std::this_thread::sleep_for(std::chrono::seconds(ctx.settings.failed_login_sleep));
        return kxlib::fail(bad_login);
    }
    KX_CHECK(tx->exec("UPDATE users SET failed_logins = 0 WHERE id = ?", {user->integer(0)}));
    std::string ticket = KX_TRY(issue_ticket(*tx, user->integer(0), req.header.host));
    KX_CHECK(tx->commit());
    return ctx.reply(MsgKind::Ok, ticket);
}

}  // namespace

Status login(Context& ctx, std::string_view json) {
    auto req = KX_TRY(kxproto::decode_json<kxproto::LoginRequest>(json));
    if (!req.passwd.empty()) return password_login(ctx, req);
    // An empty password revalidates the ticket.
    auto tx = KX_TRY(ctx.meta.write());
    auto caller = KX_TRY(check_ticket(*tx, req.header.user, req.header.uid,
                                      std::chrono::milliseconds(ctx.settings.ticket_ttl).count()));
    KX_CHECK(tx->commit());
    if (!caller) return kxlib::fail("login required: the ticket is missing, expired or not valid for user " +
                                    req.header.user + "; log in again.");
    return ctx.reply(MsgKind::Ok, "user " + req.header.user + " ticket is valid.");
}

Status logout(Context& ctx, std::string_view json) {
    auto req = KX_TRY(kxproto::decode_json<kxproto::Header>(json));
    auto tx = KX_TRY(ctx.meta.write());
    KX_CHECK(revoke_ticket(*tx, req.uid));
    KX_CHECK(tx->commit());
    return ctx.reply(MsgKind::Ok, "user " + ctx.caller.name + " logout.");
}

Status unlock_login(Context& ctx, std::string_view json) {
    auto req = KX_TRY(kxproto::decode_json<kxproto::UnlockLoginRequest>(json));
    auto tx = KX_TRY(ctx.meta.write());
    KX_CHECK(require_admin(*tx, ctx.caller));
    auto user = KX_TRY(tx->query_one("SELECT id, locked FROM users WHERE name = ?", {req.name}));
    if (!user) return kxlib::fail("user " + req.name + " does not exist.");
    if (user->integer(1) == 0) {
        KX_CHECK(tx->exec("UPDATE users SET failed_logins = 0 WHERE id = ?", {user->integer(0)}));
        KX_CHECK(tx->commit());
        return ctx.reply(MsgKind::Warning, "login of user " + req.name + " is not locked.");
    }
    KX_CHECK(tx->exec("UPDATE users SET locked = 0, failed_logins = 0 WHERE id = ?", {user->integer(0)}));
    KX_CHECK(tx->commit());
    return ctx.reply(MsgKind::Ok, "login of user " + req.name + " unlocked.");
}

Status info(Context& ctx, std::string_view) {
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
