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

using kxproto::Code;
using kxlib::Error;
using kxproto::KxMsg;
using kxproto::MsgKind;
using kxlib::Result;
using kxlib::Status;

struct Identity {
    std::string port, user, workspace, password, uid;
};

// The normalised identity fields that open every request record; the host
// name is read anew.
using kxproto::Header;
Result<Header> make_header(const Identity& id);

// Sends the request on an open connection and reads one envelope.
Result<KxMsg> request_reply(kxlib::Connection& conn, Code code, std::string_view json);
template <class R> Result<KxMsg> request_reply(kxlib::Connection& conn, Code code, const R& record) {
    return request_reply(conn, code, std::string_view(kxlib::json::to_json(record)));
}

// Connects, sends the request, reads one envelope and closes.
Result<KxMsg> single_reply(const std::string& port, Code code, std::string_view json);
template <class R> Result<KxMsg> single_reply(const std::string& port, Code code, const R& record) {
    return single_reply(port, code, std::string_view(kxlib::json::to_json(record)));
}

// The detail of an envelope of the expected kind; any other kind fails with its detail.
Result<std::string> expect(const KxMsg& msg, MsgKind kind = MsgKind::Ok);

}  // namespace kxclib
