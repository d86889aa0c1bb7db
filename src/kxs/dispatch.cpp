/*
 * Builds the command table from the KXS_COMMANDS list and admits each request before its handler
 * runs. A row's serve function decodes the JSON into the command's request type, sets ctx.user and
 * runs admit. Admit authenticates the ticket when the row needs one and checks the level on "//"
 * in a read transaction; the decoded request then goes to the handler. A request that fails to
 * decode is still admitted when its header decodes, so an authentication or level error is
 * answered before the BadRequest.
 */
#include "kxs/dispatch.h"

#include <chrono>

#include "kxs/auth/tickets.h"
#include "kxs/commands/access.h"
#include "kxs/commands/commands.h"

namespace kxs {

using kxlib::Result;
using kxlib::Status;
using kxproto::Code;

namespace {

// This overload lets a command whose request is the bare Header use it as its own header.
const kxproto::Header& header_of(const kxproto::Header& header) { return header; }
template <class Request> const kxproto::Header& header_of(const Request& request) { return request.header; }

template <class Request, Status (*handler)(Context&, Request)>
Status decode_and_serve(Context& ctx, const Command& command, std::string_view json) {
    auto request = kxproto::decode_json<Request>(json);
    if (!request) {
        // A caller the server does not admit learns nothing about what its
        // request lacks: the ticket and the level are answered first.
        if (auto header = kxproto::decode_json<kxproto::Header>(json)) {
            ctx.user = header->user;
            KX_CHECK(admit(ctx, command, *header));
        }
        return kxlib::fail(kxlib::with_kind(std::move(request.error()), kxlib::ErrorKind::BadRequest));
    }
    ctx.user = header_of(*request).user;
    KX_CHECK(admit(ctx, command, header_of(*request)));
    return handler(ctx, std::move(*request));
}

#define KXS_COMMAND_ROW(code, handler, Request, level, ticket) \
    Command{Code::code, store::Level::level, Ticket::ticket, decode_and_serve<kxproto::Request, commands::handler>},
const Command table[] = {KXS_COMMANDS(KXS_COMMAND_ROW)};
#undef KXS_COMMAND_ROW

// The caller the request's ticket names, or the error to answer with.
Result<Caller> authenticate(Context& ctx, const kxproto::Header& header) {
    auto caller = KX_TRY(auth::authenticate_ticket(ctx.meta, header.user, header.uid,
                                                   std::chrono::milliseconds(ctx.settings.ticket_ttl).count()));
    // When authenticate_ticket finds no caller, the answer is a Denied error naming the user.
    if (!caller) return kxlib::fail("login required: the ticket is missing, expired or not valid for user " +
                                        header.user + "; log in again.",
                                    kxlib::ErrorKind::Denied);
    caller->host = header.host;
    return *caller;
}

}  // namespace

const Command* find_command(Code code) {
    // The search is linear over the table, and the first row with the code wins.
    for (const Command& command : table)
        if (command.code == code) return &command;
    return nullptr;
}

Status admit(Context& ctx, const Command& command, const kxproto::Header& header) {
    if (command.ticket == Ticket::Needed) ctx.caller = KX_TRY(authenticate(ctx, header));
    if (command.needed_level > store::Level::NoAccess) {
        auto tx = KX_TRY(ctx.meta.read());
        KX_CHECK(commands::require_level(*tx, ctx.caller, "//", command.needed_level));
    }
    return {};
}

}  // namespace kxs
