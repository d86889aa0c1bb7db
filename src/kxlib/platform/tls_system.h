#pragma once
// The system calls under the TLS sessions (tls_openssl.cpp) that differ per
// system: tls_system_posix.cpp and tls_system_win32.cpp.
#include <cstddef>
#include <string>

#include "kxlib/error.h"
#include "kxlib/platform/socket.h"

namespace kxlib::platform::tls_system {

// A new non-blocking handle on the socket's connection for a session to own,
// not inherited by child processes.
Result<Socket::Native> session_handle(Socket::Native s);
void close(Socket::Native s);

// One send or receive that never waits and never raises a signal: the bytes
// moved (0 at the end of the stream for a receive), or -1 with would_block
// set when it would have to wait, or -1 with last_error() telling why.
struct Moved {
    int bytes = -1;
    bool would_block = false;
};
Moved send(Socket::Native s, const char* data, std::size_t size);
Moved receive(Socket::Native s, char* buf, std::size_t size);

// Waits at most `ms` until the handle can write (or read); returning early is harmless.
Status wait(Socket::Native s, bool write, int ms);

// The system's error of the last failed call on this thread (0 for none), and clearing it.
int last_error();
void clear_error();
// The error a wait that ran out of time fails with (ErrorKind::TimedOut).
Error timed_out();

// Whether the host is an IPv4 or IPv6 literal (brackets allowed).
bool is_ip_literal(const std::string& host);

}  // namespace kxlib::platform::tls_system
