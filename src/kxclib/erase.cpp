#include "kxclib/erase.h"

namespace kxclib {

using kxlib::Result;
using kxproto::Code;
using kxproto::EraseInfo;
using kxproto::EraseRequest;
using kxproto::KxMsg;
using kxproto::MsgKind;

Result<EraseInfo> erase(const Identity& id, const std::vector<std::string>& path_list, const std::string& rgx) {
    EraseRequest request{.header = KX_TRY(make_header(id)), .arc_path_list = path_list, .rgx = rgx};
    KxMsg reply = KX_TRY(single_reply(id.port, Code::Erase, request));
    std::string detail = KX_TRY(expect(reply, MsgKind::Recv));
    return kxproto::decode_json<EraseInfo>(detail);
}

}  // namespace kxclib
