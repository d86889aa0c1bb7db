// The Windows build has no TLS yet: "ssl:" addresses are refused before any
// connection is made (network.cpp asks tls_available first).
#include "kxlib/platform/socket.h"
#include "kxlib/platform/tls.h"

namespace kxlib::platform {

// An empty type so that the signatures taking TlsSession& compile; no function here ever creates
// one.
class TlsSession {};

namespace {

// The one error that every failing entry point returns, so callers get the same text whatever they
// attempted.
Error unavailable() { return Error("TLS is not available in this build"); }

}  // namespace

// Always false, whatever the address or certificate: this build offers no TLS at all.
bool tls_available() { return false; }

Status tls_connect(Socket&, const std::string&, std::optional<std::chrono::milliseconds>) { return fail(unavailable()); }
Result<std::string> tls_peer_fingerprint(const Socket&) { return fail(unavailable()); }
Result<std::string> certificate_fingerprint(const std::string&) { return fail(unavailable()); }
Status create_self_signed(const std::string&, const std::string&, const std::string&) { return fail(unavailable()); }

Result<std::shared_ptr<TlsServerContext>> TlsServerContext::load(const std::string&, const std::string&) {
    return fail(unavailable());
}
TlsServerContext::~TlsServerContext() = default;

Status tls_start_accept(Socket&, const TlsServerContext&) { return fail(unavailable()); }
Result<HandshakeStep> tls_accept_step(Socket&) { return fail(unavailable()); }

Result<std::size_t> tls_read(TlsSession&, char*, std::size_t, std::optional<std::chrono::milliseconds>) {
    return fail(unavailable());
}
Result<std::size_t> tls_write(TlsSession&, const char*, std::size_t, std::optional<std::chrono::milliseconds>) {
    return fail(unavailable());
}
// Has no result type that could carry an error, so it does nothing instead of failing.
void tls_close_notify(TlsSession&) {}
Result<std::optional<std::size_t>> tls_read_ready(TlsSession&, char*, std::size_t) { return fail(unavailable()); }
Result<std::optional<std::size_t>> tls_write_ready(TlsSession&, const char*, std::size_t) { return fail(unavailable()); }
// No session exists here, so no bytes are ever held back and the answer is always false.
bool tls_buffered(TlsSession&) { return false; }

}  // namespace kxlib::platform
