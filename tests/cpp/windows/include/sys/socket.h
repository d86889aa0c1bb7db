#pragma once
// Windows build of the units only: <sys/socket.h> as far as the tests use it,
// setsockopt with the POSIX argument types,
// for the tests that shrink socket buffers.
#include <winsock2.h>

#include <cstdint>

inline int setsockopt(std::intptr_t s, int level, int name, const int* value, std::size_t size) {
    return ::setsockopt(static_cast<SOCKET>(s), level, name, reinterpret_cast<const char*>(value), static_cast<int>(size));
}
