/*
 * Sends a Pending request that moves the named files, or the files of the given pending lists, to
 * new_pending, and decodes the PendingInfo carried by the server's "Ok" reply.
 */
#include "kxclib/pending.h"

namespace kxclib {

using kxproto::PendingInfo;

kxlib::Result<PendingInfo> pending(const Identity& id, const std::vector<std::string>& path_list,
                            const std::vector<std::int64_t>& pendinglist, std::int64_t new_pending,
                            const std::string& rgx) {
    kxproto::PendingRequest request{.header = KX_TRY(make_header(id)),
                           .workspace = kxlib::normalize_path(id.workspace),
                           .pendinglist = pendinglist,
                           .path_list = path_list,
                           .new_pending = new_pending,
                           .rgx = rgx};
    // Only one envelope is read, so no notes are handled before the answer; expect checks it for
    // "Ok" before its detail is decoded.
    kxproto::KxMsg reply = KX_TRY(single_reply(id.port, kxproto::Code::Pending, request));
    std::string detail = KX_TRY(expect(reply, kxproto::MsgKind::Ok));
    return kxproto::decode_json<PendingInfo>(detail);
}

}  // namespace kxclib
