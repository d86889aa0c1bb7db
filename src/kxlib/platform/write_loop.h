#pragma once
// The loop that writes a whole buffer through a call that may write less.
#include <cstddef>

#include "kxlib/error.h"

namespace kxlib::platform {

// Calls write_some(data, size) -> Result<std::size_t> until every byte is out.
template <class WriteSome>
Status write_every_byte(const void* buf, std::size_t size, WriteSome write_some) {
    const auto* p = static_cast<const char*>(buf);
    while (size > 0) {
        std::size_t n = KX_TRY(write_some(p, size));
        if (n == 0) return fail("failed to write whole buffer");
        p += n;
        size -= n;
    }
    return {};
}

}  // namespace kxlib::platform
