#pragma once
// A sync records what the client placed only after the client has finished,
// so the workspace's next request can arrive before that record. A command
// that reads the workspace's have-list calls this first, outside any
// transaction of its own: it returns once no sync of the workspace is still
// recording (bounded by the lease wait).
#include <string>

#include "kxs/context.h"

namespace kxs::commands {

kxlib::Status wait_for_recorded_syncs(Context& ctx, const std::string& workspace);

}  // namespace kxs::commands
