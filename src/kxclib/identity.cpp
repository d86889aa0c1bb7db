/*
 * Shared exchange helpers. make_header builds the identity part of each request, and request_reply
 * and single_reply send JSON and read back one envelope. expect turns a reply of the wrong kind
 * into a failure carrying the server's detail.
 */
#include "kxclib/identity.h"

namespace kxclib {

using kxlib::Result;
using kxproto::Code;
using kxproto::Header;
using kxproto::KxMsg;

Result<Header> make_header(const Identity& id) {
    // The host name is read on every call; if it cannot be read, the request fails before anything
    // is sent.
    std::string host = KX_TRY(kxlib::host_name());
    return Header{kxlib::normalize_path(id.user), kxlib::normalize_path(host), kxlib::normalize_path(id.uid)};
}

Result<KxMsg> request_reply(kxlib::Connection& conn, Code code, std::string_view json) {
    KX_CHECK(kxproto::send_request_json(conn, code, json));
    return kxproto::recv_msg(conn);
}

Result<KxMsg> single_reply(const std::string& port, Code code, std::string_view json) {
    kxlib::Connection conn = KX_TRY(kxlib::connect_server(port));
    return request_reply(conn, code, json);
}

Result<std::string> expect(const KxMsg& msg, kxproto::MsgKind kind) {
    if (msg.mf != kind) return kxlib::fail(msg.detail);
    return msg.detail;
}

}  // namespace kxclib
