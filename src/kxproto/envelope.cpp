#include "kxproto/envelope.h"

#include "kxlib/text.h"

namespace kxproto {

using kxlib::Result;
using kxlib::Status;

Status send_request_json(kxlib::Connection& conn, Code code, std::string_view json) {
    std::string bytes;
    bytes.reserve(json.size() + 2);
    bytes.push_back(static_cast<char>(request_lead));
    bytes.push_back(static_cast<char>(code));
    bytes.append(json);
    return kxlib::send_content(conn, bytes);
}

Status send_msg(kxlib::Connection& conn, MsgKind kind, std::string_view detail) {
    return kxlib::send_content(conn, kxlib::json::to_json(KxMsg{kind, std::string(detail)}));
}

Result<KxMsg> recv_msg(kxlib::Connection& conn) {
    std::string text = KX_TRY(kxlib::recv_text(conn));
    return decode_json<KxMsg>(text);
}

Result<RawRequest> recv_request(kxlib::Connection& conn, std::size_t max_size) {
    std::string bytes = KX_TRY(kxlib::recv_content(conn, max_size));
    if (bytes.size() < 2) return kxlib::fail("request too short.");
    if (static_cast<unsigned char>(bytes[0]) != request_lead) return kxlib::fail("unknown request lead byte.");
    std::string_view json = std::string_view(bytes).substr(2);
    if (auto fault = kxlib::first_utf8_fault(json)) return kxlib::fail(kxlib::utf8_fault_text(*fault));
    return RawRequest{static_cast<std::uint8_t>(bytes[1]), std::string(json)};
}

}  // namespace kxproto
