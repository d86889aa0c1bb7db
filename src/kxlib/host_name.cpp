/*
 * Reads the platform host name and fails with its lossy form when that name is not valid UTF-8.
 */
#include "kxlib/host_name.h"

#include "kxlib/platform/platform.h"
#include "kxlib/text.h"

namespace kxlib {

Result<std::string> host_name() {
    std::string name = KX_TRY(platform::host_name());
    if (first_utf8_fault(name)) return fail(utf8_lossy(name));
    return name;
}

}  // namespace kxlib
