/*
 * Runs one request from its bytes to one log line. serve_request reads the request from the
 * connection itself, while serve_arrived takes bytes already read elsewhere along with the
 * caller's peer address and start time. Both set the connection's I/O timeout to the idle timeout
 * and hand over to serve. serve decodes the request, finds the command and runs its handler. A
 * failure is either answered at once or, when the handler set an error delay, framed and returned
 * for the caller to send later.
 */
#include "kxs/serve_request.h"

#include <cstdio>

#include "kxlib/platform/platform.h"
#include "kxlib/platform/serve.h"
#include "kxproto/shared_records.h"
#include "kxs/dispatch.h"
#include "kxs/request_log.h"
#include "kxs/service/framed_reply.h"

namespace kxs {

using kxlib::Result;
using kxlib::Status;
using kxproto::MsgKind;

namespace {

// Renders a code byte for the error text: byte 10 gives "0x0A".
std::string code_text(std::uint8_t byte) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", byte);
    return text;
}

DeferredReply serve(const Settings& settings, const ServerInfo& server, store::Repository& repo, depot::Depot& depot,
                    kxlib::Connection& conn, Result<std::string> content, std::string_view peer,
                    std::int64_t started_ms) {
    Context ctx{settings, server, *repo.meta, *repo.blobs, depot, conn, std::string(peer), {}};
    DeferredReply deferred;

    // Every early return, whether from KX_TRY or a fail, ends up in one Status that is handled
    // below.
    Status outcome = [&]() -> Status {
        if (!content) return kxlib::fail(content.error());
        auto request = KX_TRY(kxproto::decode_request(std::move(*content)));
        auto code = kxproto::code_from_byte(request.code);
        if (!code) return kxlib::fail("unknown command code " + code_text(request.code) + ".", kxlib::ErrorKind::BadRequest);
        // Set before the lookup, so an unsupported command is still logged by name; a code that
        // does not decode leaves it empty, and the log shows "-".
        ctx.command = std::string(kxproto::code_name(*code));
        const Command* found = find_command(*code);
        if (!found)
            return kxlib::fail("command not supported by this server: " + ctx.command + ".", kxlib::ErrorKind::BadRequest);
        return found->serve(ctx, *found, request.json);
    }();
    if (!outcome) {
        // A delayed error is not written here: its bytes go back with the delay, and last_kind is
        // set by hand so that the log line still reads Error.
        if (ctx.error_delay.count() > 0) {
            deferred = {service::framed_reply(MsgKind::Error, ctx.error_text(outcome.error())), ctx.error_delay};
            ctx.last_kind = MsgKind::Error;
        } else {
            (void)ctx.reply_error(outcome.error());
        }
    }
    // A request whose last reply was Close is logged as "-"; a quoted JSON name has its quotes
    // stripped, so "Error" is logged as Error.
    std::string kind = ctx.last_kind == MsgKind::Close ? "-" : kxlib::json::to_json(ctx.last_kind);
    if (kind.size() >= 2 && kind.front() == '"') kind = kind.substr(1, kind.size() - 2);
    log_request(ctx.peer, ctx.user, ctx.command, kind, kxlib::platform::now_ms() - started_ms);
    return deferred;
}

}  // namespace

DeferredReply serve_arrived(const Settings& settings, const ServerInfo& server, store::Repository& repo,
                            depot::Depot& depot,
                            kxlib::Connection& conn, std::string request, std::string_view peer,
                            std::int64_t started_ms) {
    (void)kxlib::platform::set_io_timeout(conn, settings.idle_timeout);
    return serve(settings, server, repo, depot, conn, std::move(request), peer, started_ms);
}

DeferredReply serve_request(const Settings& settings, const ServerInfo& server, store::Repository& repo,
                            depot::Depot& depot,
                            kxlib::Connection& conn) {
    const std::int64_t start = kxlib::platform::now_ms();
    (void)kxlib::platform::set_io_timeout(conn, settings.idle_timeout);
    auto content = kxlib::recv_content(conn, settings.max_message);
    return serve(settings, server, repo, depot, conn, std::move(content), kxlib::platform::peer_address(conn), start);
}

}  // namespace kxs
