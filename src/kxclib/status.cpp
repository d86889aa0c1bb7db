/*
 * Sends one Status request for the caller's paths and decodes the StatusItem list from the detail
 * of the server's closing "Ok" reply.
 */
#include "kxclib/status.h"
#include "kxclib/reply_loop.h"

#include "kxlib/log.h"

namespace kxclib {

using kxproto::StatusItem;

namespace {

constexpr std::string_view log_target = "kxclib::status";
// The transport's text for a stream that ended before a whole message.

}  // namespace

kxlib::Result<std::vector<StatusItem>> status(const Identity& id, const std::vector<std::string>& path_list,
                                       const std::string& rgx) {
    // An empty list fails before the header is made or a connection opened.
    if (path_list.empty()) return kxlib::fail("no files to check status");
    kxproto::StatusRequest request{.header = KX_TRY(make_header(id)),
                          .workspace = kxlib::normalize_path(id.workspace),
                          .path_list = path_list,
                          .rgx = rgx};
    kxlib::Connection conn = KX_TRY(kxlib::connect_server(id.port));
    KX_CHECK(kxproto::send_request(conn, kxproto::Code::Status, request));
    // The read ends at the "Ok" reply, whose detail is the item list.
    std::string detail = KX_TRY(read_reply(conn, closing_policy(kxproto::MsgKind::Ok, log_target)));
    return kxproto::decode_json<std::vector<StatusItem>>(detail);
}

}  // namespace kxclib
