/*
 * Builds a Find request from the query, normalising name and path but passing rgx and the count,
 * deleted and order fields as given. It then decodes the Ok detail as a list of FindItem.
 */
#include "kxclib/find.h"

namespace kxclib {

using kxproto::FindItem;

kxlib::Result<std::vector<FindItem>> find(const Identity& id, const FindQuery& query) {
    kxproto::FindRequest request{.header = KX_TRY(make_header(id)),
                        .name = kxlib::normalize_path(query.name),
                        .path = kxlib::normalize_path(query.path),
                        .include_deleted = query.include_deleted,
                        .rgx = query.rgx,
                        .max_number = query.max_number,
                        .descending = query.descending};
    kxproto::KxMsg reply = KX_TRY(single_reply(id.port, kxproto::Code::Find, request));
    std::string detail = KX_TRY(expect(reply));
    return kxproto::decode_json<std::vector<FindItem>>(detail);
}

}  // namespace kxclib
