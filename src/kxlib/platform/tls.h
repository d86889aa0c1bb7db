#pragma once
// TLS 1.3 over a connected TCP socket (OpenSSL on every system).
//
// One session serves every handle of a connection: the sync exchanges read
// on one thread while a second writes on a duplicate. A TLS session is one
// state machine that must not be entered by two threads at once, so each
// call into it holds the session's lock, and the socket under it is
// non-blocking: a call that has to wait for the network leaves the lock,
// waits in poll() and tries again, so the reader never holds up the writer.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "kxlib/error.h"

namespace kxlib::platform {

class Socket;
class TlsSession;
class TlsServerContext;

// The form every fingerprint is shown in: "SHA256:" and the unpadded base64
// of the SHA-256 of the certificate's SubjectPublicKeyInfo.
inline constexpr const char* fingerprint_prefix = "SHA256:";

// The TLS 1.3 client handshake on a connected socket; the socket then carries
// the session. No certificate chain is checked here: the caller pins the
// server's key by its fingerprint before it sends anything. server_name is
// sent for name-based hosting unless it is an IP address.
Status tls_connect(Socket& socket, const std::string& server_name, std::optional<std::chrono::milliseconds> limit);

// The fingerprint of the peer's certificate key on a TLS socket.
Result<std::string> tls_peer_fingerprint(const Socket& socket);

// The fingerprint of the certificate in a PEM file.
Result<std::string> certificate_fingerprint(const std::string& cert_path);

// Creates a P-256 private key (owner-only) and a self-signed certificate for
// it, valid for a hundred years; neither file may exist yet.
Status create_self_signed(const std::string& cert_path, const std::string& key_path, const std::string& common_name);

// A server's certificate and key, loaded once and shared by its connections.
class TlsServerContext {
public:
    static Result<std::shared_ptr<TlsServerContext>> load(const std::string& cert_path, const std::string& key_path);
    ~TlsServerContext();
    TlsServerContext(const TlsServerContext&) = delete;
    TlsServerContext& operator=(const TlsServerContext&) = delete;

    void* native() const { return ctx_; }

private:
    explicit TlsServerContext(void* ctx) : ctx_(ctx) {}
    void* ctx_;
};

// One step of a server handshake on a non-blocking socket, for an event loop.
enum class HandshakeStep { Done, WantRead, WantWrite };

// Puts a server session on an accepted socket (made non-blocking); the
// handshake is then driven by tls_accept_step.
Status tls_start_accept(Socket& socket, const TlsServerContext& context);
// Advances the handshake as far as the bytes at hand allow; an error ends it
// (a peer that does not speak TLS 1.3 ends it this way).
Result<HandshakeStep> tls_accept_step(Socket& socket);

// Reads and writes of a TLS socket (Socket routes its own through these).
// A read returns 0 at the end of the stream. limit bounds each wait for the
// network with no byte moving; on expiry the result is ErrorKind::TimedOut.
Result<std::size_t> tls_read(TlsSession& session, char* buf, std::size_t cap,
                             std::optional<std::chrono::milliseconds> limit);
Result<std::size_t> tls_write(TlsSession& session, const char* data, std::size_t size,
                              std::optional<std::chrono::milliseconds> limit);
// Sends the session's close_notify if it can leave at once (never waits).
void tls_close_notify(TlsSession& session);
// Reads what has arrived without waiting; nullopt when nothing has.
Result<std::optional<std::size_t>> tls_read_ready(TlsSession& session, char* buf, std::size_t cap);
// Writes what can leave without waiting; nullopt when nothing can.
Result<std::optional<std::size_t>> tls_write_ready(TlsSession& session, const char* data, std::size_t size);
// Whether the session holds bytes taken from the socket and not yet read:
// an event loop then learns nothing more from the socket's readiness.
bool tls_buffered(TlsSession& session);

}  // namespace kxlib::platform
