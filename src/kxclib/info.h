#pragma once
// The server's description of itself.
#include <cstdint>
#include <string>

#include "kxclib/identity.h"
#include "kxproto/info.h"

namespace kxclib {

kxlib::Result<kxproto::SerInfo> info(const Identity& id);

}  // namespace kxclib
