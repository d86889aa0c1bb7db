#include "kxclib/pending.h"

namespace kxclib {

using kxlib::Result;
using kxproto::Code;
using kxproto::Header;
using kxproto::KxMsg;
using kxproto::MsgKind;
using kxproto::PendingInfo;
using kxproto::PendingRequest;

Result<PendingInfo> pending(const Identity& id, const std::vector<std::string>& path_list,
                            const std::vector<std::int64_t>& pendinglist, std::int64_t new_pending,
                            const std::string& rgx) {
    Header header = KX_TRY(make_header(id));
    PendingRequest request{std::move(header.user), std::move(header.host), std::move(header.uid),
                           kxlib::normalize_path(id.workspace), pendinglist, path_list, new_pending, rgx};
    KxMsg reply = KX_TRY(single_reply(id.port, Code::Pending, request));
    std::string detail = KX_TRY(expect(reply, MsgKind::Ok));
    return kxproto::decode_json<PendingInfo>(detail);
}

}  // namespace kxclib
