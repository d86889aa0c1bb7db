#include "kxclib/status.h"

#include "kxlib/log.h"

namespace kxclib {
namespace {

constexpr std::string_view target = "kxclib::status";
// The transport's text for a stream that ended before a whole message.
constexpr std::string_view connection_ended = "failed to fill whole buffer";

}  // namespace

Result<std::vector<StatusItem>> status(const Identity& id, const std::vector<std::string>& path_list,
                                       const std::string& rgx) {
    if (path_list.empty()) return kxlib::fail("no files to check status");
    Header header = KX_TRY(make_header(id));
    StatusRequest request{std::move(header.user), std::move(header.host), std::move(header.uid),
                          kxlib::normalize_path(id.workspace), path_list, rgx};
    kxlib::Connection conn = KX_TRY(kxlib::connect_server(id.port));
    KX_CHECK(kxproto::send_request(conn, Code::Status, request));
    std::string last_error;
    for (;;) {
        auto reply = kxproto::recv_msg(conn);
        if (!reply) {
            if (reply.error() == connection_ended) return kxlib::fail(last_error);
            return kxlib::fail(reply.error());
        }
        switch (reply->mf) {
            case MsgKind::Ok: return kxproto::decode_json<std::vector<StatusItem>>(reply->detail);
            case MsgKind::Error:
                kxlib::log::error(target, reply->detail);
                last_error = reply->detail;
                break;
            case MsgKind::Warning: kxlib::log::warn(target, reply->detail); break;
            default: kxlib::log::error(target, reply->detail); break;
        }
    }
}

}  // namespace kxclib
