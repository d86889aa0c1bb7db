#pragma once
// How the server's allocator hands freed memory back. A request may take
// tens of MiB for a moment (a password hash, a large reply) on any of many
// worker threads; by default the allocator then raises its thresholds and
// keeps such blocks in per-thread pools, so the process keeps the peak of
// every thread long after its requests ended.
#include <cstddef>

namespace kxlib::platform {

// Blocks of `large` bytes and more are mapped and unmapped on their own, and
// at most `pools` allocator pools serve the threads.
void bound_retained_memory(std::size_t large, std::size_t pools);

}  // namespace kxlib::platform
