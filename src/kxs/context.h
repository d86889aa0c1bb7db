#pragma once
// What a command handler works with: the repository, the settings, the
// connection it answers on, and the authenticated caller.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "kxproto/envelope.h"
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

struct Context {
    const Settings& settings;
    const ServerInfo& server;
    MetaStore& meta;
    BlobStore& blobs;
    kxlib::Connection& conn;
    std::string peer;
    Caller caller;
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
};

// A command: decodes its request from the JSON text, answers on ctx.conn.
// An error it returns is sent to the client as an "Error" envelope (while the
// connection still allows it); a handler that ends with its own final reply
// returns success.
using Handler = kxlib::Status (*)(Context& ctx, std::string_view json);

}  // namespace kxs
