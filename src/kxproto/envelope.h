#pragma once
// Requests (lead byte 3, command code, JSON record) and the reply envelope
// KxMsg, as both sides of a connection send and receive them.
#include <string>
#include <string_view>

#include "kxlib/network.h"
#include "kxlib/records.h"
#include "kxproto/codes.h"

namespace kxlib {
class FrameOut;
}

namespace kxproto {

enum class MsgKind {
    Close, Debug, Ok, Error, Info, Warning, Recv, Send, DialogOk, DialogError, DialogInfo, DialogWarning
};
KX_ENUM_NAMES(MsgKind, "Close", "Debug", "Ok", "Error", "Info", "Warning", "Recv", "Send", "DialogOk",
              "DialogError", "DialogInfo", "DialogWarning")

struct KxMsg {
    MsgKind mf = MsgKind::Close;
    std::string detail;
};
KX_RECORD(KxMsg, mf, detail)

inline constexpr unsigned char request_lead = 3;

kxlib::Status send_request_json(kxlib::Connection& conn, Code code, std::string_view json);
template <class R> kxlib::Status send_request(kxlib::Connection& conn, Code code, const R& record) {
    return send_request_json(conn, code, kxlib::json::to_json(record));
}
kxlib::Status send_msg(kxlib::Connection& conn, MsgKind kind, std::string_view detail);
// The same envelope, gathered into out to leave with its next write.
kxlib::Status gather_msg(kxlib::FrameOut& out, MsgKind kind, std::string_view detail);
kxlib::Result<KxMsg> recv_msg(kxlib::Connection& conn);
// The same, refusing a message larger than max_size bytes.
kxlib::Result<KxMsg> recv_msg(kxlib::Connection& conn, std::size_t max_size);

// A request as the server receives it: the command byte and the JSON text.
struct RawRequest {
    std::uint8_t code = 0;
    std::string json;
};
// Fails on a lead byte other than 3, a missing command byte, or text that is not UTF-8.
kxlib::Result<RawRequest> recv_request(kxlib::Connection& conn, std::size_t max_size);
// The same checks on a request content already received.
kxlib::Result<RawRequest> decode_request(std::string bytes);

template <class T> kxlib::Result<T> decode_json(std::string_view text) { return kxlib::json::decode_json<T>(text); }

}  // namespace kxproto
