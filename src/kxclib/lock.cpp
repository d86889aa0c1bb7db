/*
 * Sends lock and unlock requests for the identity's workspace and returns the texts that the
 * server's "Ok" reply decodes to. Both commands refuse the call before connecting when the path
 * list and the pending list are both empty. Each builds its request from make_header and the
 * normalised workspace. Both then share one exchange: connect, send, read until "Ok", decode.
 */
#include "kxclib/lock.h"
#include "kxclib/reply_loop.h"

#include "kxlib/log.h"

namespace kxclib {

using kxlib::Result;
using kxproto::Code;

namespace {

// Sends the request and reads until "Ok", logging every "Warning" on the way.
template <class R>
Result<std::vector<std::string>> exchange(const Identity& id, Code code, const R& request,
                                          std::string_view target) {
    // Each exchange opens its own connection, which is closed when this function returns.
    kxlib::Connection conn = KX_TRY(kxlib::connect_server(id.port));
    KX_CHECK(kxproto::send_request(conn, code, request));
    // The default policy applies to every kind but the decisive "Ok": "Warning" details are
    // logged, and any "Info", "Error" or other kind ends the call with that detail as its failure.
    std::string detail = KX_TRY(read_reply(conn, {.decisive = kxproto::MsgKind::Ok, .log_target = target}));
    // The "Ok" detail must be a JSON array of strings; any other shape fails in decoding.
    return kxproto::decode_json<std::vector<std::string>>(detail);
}

}  // namespace

Result<std::vector<std::string>> lock(const Identity& id, const std::vector<std::string>& path_list,
                                      const std::vector<std::int64_t>& pending_list, const std::string& rgx) {
    // Either list alone is enough, and rgx is not counted, so a regex with both lists empty is
    // still refused.
    if (path_list.empty() && pending_list.empty()) return kxlib::fail("no files to lock");
    kxproto::LockRequest request{.header = KX_TRY(make_header(id)),
                        .workspace = kxlib::normalize_path(id.workspace),
                        .path_list = path_list,
                        .pending_list = pending_list,
                        .rgx = rgx};
    return exchange(id, Code::Lock, request, "kxclib::lock");
}

Result<std::vector<std::string>> unlock(const Identity& id, const std::vector<std::string>& path_list,
                                        const std::vector<std::int64_t>& pending_list, bool force,
                                        const std::string& rgx) {
    if (path_list.empty() && pending_list.empty()) return kxlib::fail("no files to lock");
    kxproto::UnlockRequest request{.header = KX_TRY(make_header(id)),
                          .workspace = kxlib::normalize_path(id.workspace),
                          .force = force,
                          .path_list = path_list,
                          .pending_list = pending_list,
                          .rgx = rgx};
    return exchange(id, Code::Unlock, request, "kxclib::unlock");
}

}  // namespace kxclib
