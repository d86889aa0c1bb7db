#pragma once
// A reply envelope as the bytes send_msg would put on the wire, for replies
// the event loop writes itself without blocking.
#include <string>
#include <string_view>

#include "kxproto/envelope.h"

namespace kxs::service {

std::string framed_reply(kxproto::MsgKind kind, std::string_view detail);

}  // namespace kxs::service
