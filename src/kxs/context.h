#pragma once
// What a command handler works with: the repository, the settings, what the
// server process holds across requests (its Depot), the connection it
// answers on, and the authenticated caller.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "kxproto/envelope.h"
#include "kxs/depot/depot.h"
#include "kxs/settings.h"
#include "kxs/store/blob_store.h"
#include "kxs/store/meta_store.h"

namespace kxs {

// The user a valid ticket names. Set for every command but login.
struct Caller {
    std::int64_t id = 0;
    std::string name;
    std::string host;  // the request's host, normalised by the client
    bool super_user = false;
};

struct ServerInfo {
    std::string address;       // the address the server listens on
    std::int64_t started_ms = 0;
};

// What a failure of the server itself (ErrorKind::Internal: the database,
// the file system) is answered with; its detail goes to the server's log.
inline constexpr std::string_view internal_error_reply = "internal server error; the server's log has the details";

struct Context {
    const Settings& settings;
    const ServerInfo& server;
    store::MetaStore& meta;
    store::BlobStore& blobs;
    depot::Depot& depot;
    kxlib::Connection& conn;
    std::string peer;
    Caller caller;
    std::string command = "-";  // the command's name and the user the request names, for the log
    std::string user{};
    // Set by a handler that fails a password login: its error is answered only
    // after this delay, and no worker waits through it.
    std::chrono::milliseconds error_delay{0};
    // The kind of the last envelope sent, for the request's log line.
    kxproto::MsgKind last_kind = kxproto::MsgKind::Close;

    kxlib::Status reply(kxproto::MsgKind kind, std::string_view detail) {
        last_kind = kind;
        return kxproto::send_msg(conn, kind, detail);
    }
    kxlib::Result<kxproto::KxMsg> receive() { return kxproto::recv_msg(conn, settings.max_message); }

    // The one place a failure becomes the text of an "Error" reply: its own
    // text, but for an internal failure, which is logged with its detail and
    // answered with internal_error_reply.
    std::string error_text(const kxlib::Error& error) const;
    kxlib::Status reply_error(const kxlib::Error& error) { return reply(kxproto::MsgKind::Error, error_text(error)); }
};

// A command handler answers on ctx.conn. An error it returns is sent to the
// client as an "Error" envelope (Context::reply_error, while the connection
// still allows it); a handler that ends with its own final reply returns
// success. The handlers and what each needs are listed in commands/commands.h.

}  // namespace kxs
