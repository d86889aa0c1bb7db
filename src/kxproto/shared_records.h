#pragma once
// Small records that several commands share.
#include <cstdint>
#include <string>

#include "kxlib/records.h"

namespace kxproto {

struct HostItem {
    std::int64_t id = 0;
    std::string user, host, workspace;
};
KX_RECORD(HostItem, id, user, host, workspace)

struct IdPath {
    std::int64_t id = 0;
    std::string file;
};
KX_RECORD(IdPath, id, file)

struct IndexPath {
    std::int64_t index = 0;
    std::string path;
};
KX_RECORD(IndexPath, index, path)

// The normalised identity fields that open every request record, written as
// the request's own first members.
struct Header {
    std::string user, host, uid;
};
KX_RECORD(Header, user, host, uid)
KX_INLINE_RECORD(Header)

}  // namespace kxproto
