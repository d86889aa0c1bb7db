#pragma once
#include <string>

#include "kxlib/error.h"

namespace kxlib {

// The machine's host name, read anew for every request; a name that is not
// UTF-8 fails with its lossy form.
Result<std::string> host_name();

}  // namespace kxlib
