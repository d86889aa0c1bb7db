/*
 * Puts requests and KxMsg replies on a kxlib connection and takes them off again. A request is the
 * byte request_lead, then the command byte, then the JSON record, all sent as one content;
 * decode_request checks and strips the two leading bytes. A reply is a KxMsg serialised to JSON.
 * Both recv_msg overloads go through decode_msg, which first tries compact_msg's single pass over
 * the usual form and falls back to the general JSON decoder.
 */
#include "kxproto/envelope.h"

#include <optional>

#include "kxlib/content_stream.h"
#include "kxlib/text.h"

namespace kxproto {

using kxlib::Result;
using kxlib::Status;

// Reserves the JSON length plus the two leading bytes. For example, Sync with "{}" goes out as the
// bytes 03 26 7B 7D.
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

Status gather_msg(kxlib::FrameOut& out, MsgKind kind, std::string_view detail) {
    kxlib::ContentStream content(out);
    KX_CHECK(content.append(kxlib::json::to_json(KxMsg{kind, std::string(detail)})));
    return content.finish();
}

namespace {

// The form every peer writes, {"mf":"Kind","detail":"..."} with nothing between
// the tokens, decoded in one pass over the detail. Nothing for any other text:
// the general decoder then gives the same result or reports the fault.
std::optional<KxMsg> compact_msg(std::string_view text) {
    constexpr std::string_view head = "{\"mf\":\"", middle = "\",\"detail\":\"", tail = "\"}";
    if (!text.starts_with(head) || !text.ends_with(tail)) return std::nullopt;
    // For {"mf":"Ok","detail":"done"}, the kind ends at index 9, so the body starts at 21 and the
    // detail is the 4 bytes before the tail.
    const std::size_t kind_end = text.find('"', head.size());
    if (kind_end == std::string_view::npos || text.compare(kind_end, middle.size(), middle) != 0) return std::nullopt;
    const std::size_t body = kind_end + middle.size();
    // Rejects a text whose closing quote is also the last character of the middle token, such as
    // {"mf":"Ok","detail":"}. There the body start, 21, lies past the tail start, 20, and the
    // detail length would wrap.
    if (body > text.size() - tail.size()) return std::nullopt;
    const std::string_view kind = text.substr(head.size(), kind_end - head.size());
    const auto names = kx_enum_names(static_cast<const MsgKind*>(nullptr));
    // Each name's index is cast to MsgKind, so the KX_ENUM_NAMES list must keep the enumerators'
    // order. An unknown kind falls through to the general decoder.
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] != kind) continue;
        KxMsg msg{static_cast<MsgKind>(i), {}};
        if (!kxlib::json::decode_string_body(text.substr(body, text.size() - tail.size() - body), msg.detail))
            return std::nullopt;
        return msg;
    }
    return std::nullopt;
}

}  // namespace

namespace {

Result<KxMsg> decode_msg(const std::string& text) {
    if (auto msg = compact_msg(text)) return std::move(*msg);
    return decode_json<KxMsg>(text);
}

}  // namespace

Result<KxMsg> recv_msg(kxlib::Connection& conn) { return decode_msg(KX_TRY(kxlib::recv_text(conn))); }

Result<KxMsg> recv_msg(kxlib::Connection& conn, std::size_t max_size) {
    std::string text = KX_TRY(kxlib::recv_content(conn, max_size));
    if (auto fault = kxlib::first_utf8_fault(text)) return kxlib::fail(kxlib::utf8_fault_text(*fault));
    return decode_msg(text);
}

Result<RawRequest> recv_request(kxlib::Connection& conn, std::size_t max_size) {
    return decode_request(KX_TRY(kxlib::recv_content(conn, max_size)));
}

// Only the JSON part is checked for UTF-8. The command byte is kept raw and is not matched against
// the Code table here. Erasing the first two bytes lets the same string become the JSON.
Result<RawRequest> decode_request(std::string bytes) {
    if (bytes.size() < 2) return kxlib::fail("request too short.");
    if (static_cast<unsigned char>(bytes[0]) != request_lead) return kxlib::fail("unknown request lead byte.");
    if (auto fault = kxlib::first_utf8_fault(std::string_view(bytes).substr(2)))
        return kxlib::fail(kxlib::utf8_fault_text(*fault));
    const auto code = static_cast<std::uint8_t>(bytes[1]);
    bytes.erase(0, 2);
    return RawRequest{code, std::move(bytes)};
}

}  // namespace kxproto
