#include "kxclib/erase.h"

namespace kxclib {

using kxlib::Result;
using kxproto::Code;
using kxproto::EraseInfo;
using kxproto::EraseRequest;
using kxproto::Header;
using kxproto::KxMsg;
using kxproto::MsgKind;

Result<EraseInfo> erase(const Identity& id, const std::vector<std::string>& path_list, const std::string& rgx) {
    Header header = KX_TRY(make_header(id));
    EraseRequest request{std::move(header.user), std::move(header.host), std::move(header.uid), path_list, rgx};
    KxMsg reply = KX_TRY(single_reply(id.port, Code::Erase, request));
    std::string detail = KX_TRY(expect(reply, MsgKind::Recv));
    return kxproto::decode_json<EraseInfo>(detail);
}

}  // namespace kxclib
