/*
 * Sends just the header as the Info request and decodes the Ok detail as SerInfo.
 */
#include "kxclib/info.h"

namespace kxclib {

using kxproto::SerInfo;

kxlib::Result<SerInfo> info(const Identity& id) {
    kxproto::Header h = KX_TRY(make_header(id));
    kxproto::KxMsg reply = KX_TRY(single_reply(id.port, kxproto::Code::Info, h));
    return kxproto::decode_json<SerInfo>(KX_TRY(expect(reply)));
}

}  // namespace kxclib
