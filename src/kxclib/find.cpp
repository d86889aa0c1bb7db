#include "kxclib/find.h"

namespace kxclib {

using kxlib::Result;
using kxproto::Code;
using kxproto::FindItem;
using kxproto::FindRequest;
using kxproto::Header;
using kxproto::KxMsg;

Result<std::vector<FindItem>> find(const Identity& id, const FindQuery& query) {
    Header header = KX_TRY(make_header(id));
    FindRequest request{std::move(header.user),
                        std::move(header.host),
                        std::move(header.uid),
                        kxlib::normalize_path(query.name),
                        kxlib::normalize_path(query.path),
                        query.include_deleted,
                        query.rgx,
                        query.max_number,
                        query.descending};
    KxMsg reply = KX_TRY(single_reply(id.port, Code::Find, request));
    std::string detail = KX_TRY(expect(reply));
    return kxproto::decode_json<std::vector<FindItem>>(detail);
}

}  // namespace kxclib
