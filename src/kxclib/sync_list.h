#pragma once
// The file list a sync receives: base64 text of the binary layout of
// kxproto/sync_list.h.
#include <string_view>
#include <vector>

#include "kxlib/base64.h"
#include "kxlib/error.h"
#include "kxproto/sync_list.h"

namespace kxclib {

// The "Recv" detail: base64, then the binary layout. A base64 fault is
// reported after "failed to decode syn file list bytes, err: ".
kxlib::Result<std::vector<kxproto::SyncFile>> parse_sync_list(std::string_view detail);

}  // namespace kxclib
