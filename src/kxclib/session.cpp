/*
 * Session commands work with the server and with two local stores: a ticket store keyed by port
 * and user, and a history store of logins. login_with opens both stores before connecting and runs
 * one login exchange. That exchange saves a ticket for password logins and records the login in
 * the history; the stored ticket may then be read back into the identity's uid. connect, login and
 * default_identity differ in which password they use and whether they take the uid. logout and
 * unlock_login are single request-reply exchanges.
 */
#include "kxclib/session.h"
#include "kxproto/session.h"

#include "kxlib/stores.h"

namespace kxclib {

using kxlib::Result;
using kxproto::Code;
using kxproto::KxMsg;
namespace {

constexpr const char* ticket_file_error = "failed to get login ticket file";
constexpr const char* history_file_error = "failed to get login history file";

// One login request; on "Ok" stores the ticket (password logins) and records
// the login in the history. Returns the success message.
Result<std::string> login_exchange(const Identity& id, const std::string& passwd, kxlib::TicketStore& tickets,
                                   kxlib::HistoryStore& history) {
    kxlib::Connection conn = KX_TRY(kxlib::connect_server(id.port));
    kxproto::LoginRequest request{.header = KX_TRY(make_header(id)), .passwd = passwd};
    KxMsg reply = KX_TRY(request_reply(conn, Code::Login, request));
    std::string detail = KX_TRY(expect(reply));
    std::string message;
    // A password login's reply detail is saved as the ticket; with an empty password the server's
    // text is shown instead.
    if (!passwd.empty()) {
        KX_CHECK(kxlib::save_ticket(tickets, id.port, id.user, detail));
        message = "ok: user " + id.user + " login.";
    } else {
        message = "ok: " + detail;
    }
    // The history is recorded for both kinds of login, after any ticket is saved, and a failure
    // here fails the login even though the server accepted it.
    KX_CHECK(kxlib::record_login(history, id.port, id.user, id.workspace));
    return message;
}

Result<std::string> ticket_after_login(const Identity& id) {
    auto tickets = kxlib::open_ticket_store();
    if (!tickets) return kxlib::fail(ticket_file_error);
    auto row = kxlib::find_ticket(*tickets, id.port, id.user);
    if (!row) return kxlib::fail("failed to get login ticket.");
    return row->uid;
}

Result<std::string> login_with(Identity& id, const std::string& passwd, bool take_ticket) {
    // Both stores are opened before connecting, so a store that cannot be opened fails the command
    // without contacting the server.
    auto history = kxlib::open_history_store();
    if (!history) return kxlib::fail(history_file_error);
    auto tickets = kxlib::open_ticket_store();
    if (!tickets) return kxlib::fail(ticket_file_error);
    std::string message = KX_TRY(login_exchange(id, passwd, *tickets, *history));
    // The uid comes from the store, not from the reply; with an empty password this is whatever
    // ticket was already stored, and a missing one fails the call.
    if (take_ticket) id.uid = KX_TRY(ticket_after_login(id));
    return message;
}

}  // namespace

Result<std::string> stored_ticket(const std::string& port, const std::string& user) {
    auto tickets = kxlib::open_ticket_store();
    if (!tickets) return kxlib::fail(ticket_file_error);
    auto row = kxlib::find_ticket(*tickets, port, user);
    // A missing row is not an error; the result is then an empty string.
    return row ? row->uid : std::string();
}

kxlib::Status connect(Identity& id) {
    KX_CHECK(login_with(id, id.password, true));
    return {};
}

Result<std::string> login(Identity& id, const std::string& passwd) {
    // Only a password login replaces id.uid; a revalidation leaves it as given.
    return login_with(id, passwd, !passwd.empty());
}

Result<std::string> logout(const Identity& id) {
    kxlib::Connection conn = KX_TRY(kxlib::connect_server(id.port));
    kxproto::Header h = KX_TRY(make_header(id));
    KxMsg reply = KX_TRY(request_reply(conn, Code::Logout, h));
    return "ok: " + KX_TRY(expect(reply));
}

Result<UnlockLoginReply> unlock_login(const Identity& id, const std::string& name) {
    kxlib::Connection conn = KX_TRY(kxlib::connect_server(id.port));
    kxproto::UnlockLoginRequest request{.header = KX_TRY(make_header(id)), .name = name};
    KxMsg reply = KX_TRY(request_reply(conn, Code::UnlockLogin, request));
    // A "Warning" reply is a result rather than a failure, returned with the flag set so that the
    // caller can tell it apart.
    if (reply.mf == kxproto::MsgKind::Warning) return UnlockLoginReply{true, reply.detail};
    return UnlockLoginReply{false, KX_TRY(expect(reply))};
}

Result<Identity> default_identity() {
    auto history = kxlib::open_history_store();
    if (!history) return kxlib::fail(history_file_error);
    auto tickets = kxlib::open_ticket_store();
    if (!tickets) return kxlib::fail(ticket_file_error);
    auto row = kxlib::find_default_login(*history);
    if (!row) return kxlib::fail("no default login found.");
    auto ticket = kxlib::find_ticket(*tickets, row->port, row->user);
    // The password is left empty, and the uid is empty when no ticket is stored for that port and
    // user.
    return Identity{row->port, row->user, row->workspace, "", ticket ? ticket->uid : std::string()};
}

}  // namespace kxclib
