/*
 * Sends an Erase request on a fresh connection and accepts only a Recv reply, whose JSON detail
 * decodes to EraseInfo; the paths and rgx are passed without normalising.
 */
#include "kxclib/erase.h"

namespace kxclib {

using kxproto::EraseInfo;

kxlib::Result<EraseInfo> erase(const Identity& id, const std::vector<std::string>& path_list, const std::string& rgx) {
    kxproto::EraseRequest request{.header = KX_TRY(make_header(id)), .arc_path_list = path_list, .rgx = rgx};
    kxproto::KxMsg reply = KX_TRY(single_reply(id.port, kxproto::Code::Erase, request));
    std::string detail = KX_TRY(expect(reply, kxproto::MsgKind::Recv));
    return kxproto::decode_json<EraseInfo>(detail);
}

}  // namespace kxclib
