#pragma once
// The system calls under Socket (socket.cpp) that differ per system:
// socket_posix.cpp and socket_win32.cpp.
#include <chrono>
#include <cstddef>

#include "kxlib/error.h"
#include "kxlib/platform/socket.h"

namespace kxlib::platform::socket_system {

// One receive into `first`, then into `second` with what has already arrived;
// 0 at the end of the stream. Interrupted calls are retried; one that outlasts
// the socket's time limit fails with ErrorKind::TimedOut.
Result<std::size_t> receive(Socket::Native s, char* first, std::size_t first_size, char* second,
                            std::size_t second_size);
// One send of up to `size` bytes (a peer that went away is an error, never a
// signal); interrupted calls are retried; one that outlasts the socket's time
// limit fails with ErrorKind::TimedOut.
Result<std::size_t> send(Socket::Native s, const char* data, std::size_t size);
// The time limit of each receive and send on the socket (SO_RCVTIMEO, SO_SNDTIMEO).
Status set_io_timeout(Socket::Native s, std::chrono::milliseconds after);
// A new handle on the same connection that child processes do not inherit.
Result<Socket::Native> duplicate(Socket::Native s);
void close(Socket::Native s);

}  // namespace kxlib::platform::socket_system
