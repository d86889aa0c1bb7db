#pragma once
// The login identity a command runs with, and the exchange helpers that every
// command's request goes through.
#include <string>
#include <string_view>

#include "kxlib/host_name.h"
#include "kxlib/text.h"
#include "kxproto/envelope.h"
#include "kxproto/shared_records.h"

namespace kxclib {

struct Identity {
    std::string port, user, workspace, password, uid;
};

// The normalised identity fields that open every request record; the host
// name is read anew.
kxlib::Result<kxproto::Header> make_header(const Identity& id);

// Sends the request on an open connection and reads one envelope.
kxlib::Result<kxproto::KxMsg> request_reply(kxlib::Connection& conn, kxproto::Code code, std::string_view json);
template <class R> kxlib::Result<kxproto::KxMsg> request_reply(kxlib::Connection& conn, kxproto::Code code,
                                                               const R& record) {
    return request_reply(conn, code, std::string_view(kxlib::json::to_json(record)));
}

// Connects, sends the request, reads one envelope and closes.
kxlib::Result<kxproto::KxMsg> single_reply(const std::string& port, kxproto::Code code, std::string_view json);
template <class R> kxlib::Result<kxproto::KxMsg> single_reply(const std::string& port, kxproto::Code code,
                                                              const R& record) {
    return single_reply(port, code, std::string_view(kxlib::json::to_json(record)));
}

// The detail of an envelope of the expected kind; any other kind fails with its detail.
kxlib::Result<std::string> expect(const kxproto::KxMsg& msg, kxproto::MsgKind kind = kxproto::MsgKind::Ok);

}  // namespace kxclib
