#pragma once
// The system calls under Socket (socket.cpp) that differ per system:
// socket_posix.cpp and socket_win32.cpp.
#include <cstddef>

#include "kxlib/error.h"
#include "kxlib/platform/socket.h"

namespace kxlib::platform::socket_system {

// One receive into `first`, then into `second` with what has already arrived;
// 0 at the end of the stream. Interrupted calls are retried.
Result<std::size_t> receive(Socket::Native s, char* first, std::size_t first_size, char* second,
                            std::size_t second_size);
// One send of up to `size` bytes (a peer that went away is an error, never a
// signal); interrupted calls are retried.
Result<std::size_t> send(Socket::Native s, const char* data, std::size_t size);
void close(Socket::Native s);

}  // namespace kxlib::platform::socket_system
