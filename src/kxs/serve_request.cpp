#include "kxs/serve_request.h"

#include <cstdio>

#include "kxlib/platform/platform.h"
#include "kxlib/platform/serve.h"
#include "kxproto/shared_records.h"
#include "kxs/auth/tickets.h"
#include "kxs/dispatch.h"
#include "kxs/request_log.h"
#include "kxs/service/framed_reply.h"

namespace kxs {

using kxlib::Result;
using kxlib::Status;
using kxproto::MsgKind;

namespace {

std::string code_text(std::uint8_t byte) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", byte);
    return text;
}

// The caller the request's ticket names, or the error to answer with.
Result<Caller> authenticate(Context& ctx, const kxproto::Header& header) {
    auto caller = KX_TRY(authenticate_ticket(ctx.meta, header.user, header.uid,
                                             std::chrono::milliseconds(ctx.settings.ticket_ttl).count()));
    if (!caller) return kxlib::fail("login required: the ticket is missing, expired or not valid for user " +
                                    header.user + "; log in again.");
    caller->host = header.host;
    return *caller;
}

}  // namespace

namespace {

DeferredReply serve(const Settings& settings, const ServerInfo& server, Repository& repo, kxlib::Connection& conn,
                    Result<std::string> content, std::string_view peer, std::int64_t started_ms) {
    Context ctx{settings, server, *repo.meta, *repo.blobs, conn, std::string(peer), {}};
    std::string user, command = "-";
    DeferredReply deferred;

    Status outcome = [&]() -> Status {
        if (!content) return kxlib::fail(content.error());
        auto request = KX_TRY(kxproto::decode_request(std::move(*content)));
        auto code = kxproto::code_from_byte(request.code);
        if (!code) return kxlib::fail("unknown command code " + code_text(request.code) + ".");
        command = std::string(kxproto::code_name(*code));
        auto found = find_command(*code);
        if (!found) return kxlib::fail("command not supported by this server: " + command + ".");
        auto header = KX_TRY(kxproto::decode_json<kxproto::Header>(request.json));
        user = header.user;
        if (found->needs_ticket) ctx.caller = KX_TRY(authenticate(ctx, header));
        return found->handler(ctx, request.json);
    }();
    if (!outcome) {
        if (ctx.error_delay.count() > 0) {
            deferred = {service::framed_reply(MsgKind::Error, outcome.error()), ctx.error_delay};
            ctx.last_kind = MsgKind::Error;
        } else {
            (void)ctx.reply(MsgKind::Error, outcome.error());
        }
    }
    std::string kind = ctx.last_kind == MsgKind::Close ? "-" : kxlib::json::to_json(ctx.last_kind);
    if (kind.size() >= 2 && kind.front() == '"') kind = kind.substr(1, kind.size() - 2);
    log_request(ctx.peer, user, command, kind, kxlib::platform::now_ms() - started_ms);
    return deferred;
}

}  // namespace

DeferredReply serve_arrived(const Settings& settings, const ServerInfo& server, Repository& repo,
                            kxlib::Connection& conn, std::string request, std::string_view peer,
                            std::int64_t started_ms) {
    (void)kxlib::platform::set_io_timeout(conn, settings.idle_timeout);
    return serve(settings, server, repo, conn, std::move(request), peer, started_ms);
}

DeferredReply serve_request(const Settings& settings, const ServerInfo& server, Repository& repo,
                            kxlib::Connection& conn) {
    const std::int64_t start = kxlib::platform::now_ms();
    (void)kxlib::platform::set_io_timeout(conn, settings.idle_timeout);
    auto content = kxlib::recv_content(conn, settings.max_message);
    return serve(settings, server, repo, conn, std::move(content), kxlib::platform::peer_address(conn), start);
}

}  // namespace kxs
