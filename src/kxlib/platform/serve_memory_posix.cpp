#include "kxlib/platform/serve_memory.h"

#include <malloc.h>

namespace kxlib::platform {

void bound_retained_memory(std::size_t large, std::size_t pools) {
#if defined(__GLIBC__)
    // Setting the thresholds fixes them: glibc no longer raises them after
    // freeing a large block.
    (void)mallopt(M_MMAP_THRESHOLD, static_cast<int>(large));
    (void)mallopt(M_TRIM_THRESHOLD, static_cast<int>(large));
    (void)mallopt(M_ARENA_MAX, static_cast<int>(pools));
#else
    (void)large;
    (void)pools;
#endif
}

}  // namespace kxlib::platform
