#include "kxclib/info.h"

namespace kxclib {

using kxlib::Result;
using kxproto::Code;
using kxproto::Header;
using kxproto::KxMsg;
using kxproto::SerInfo;

Result<SerInfo> info(const Identity& id) {
    Header h = KX_TRY(make_header(id));
    KxMsg reply = KX_TRY(single_reply(id.port, Code::Info, h));
    return kxproto::decode_json<SerInfo>(KX_TRY(expect(reply)));
}

}  // namespace kxclib
