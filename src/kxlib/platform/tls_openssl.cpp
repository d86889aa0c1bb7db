// TLS 1.3 with OpenSSL's libssl, the same on every system: the client
// handshake, the server's context and handshake steps, reads and writes
// shared by the handles of one connection, fingerprints. The system calls
// under it are in tls_system_posix.cpp and tls_system_win32.cpp.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "kxlib/platform/platform.h"
#include "kxlib/platform/socket.h"
#include "kxlib/platform/tls.h"
#include "kxlib/platform/tls_system.h"

namespace kxlib::platform {

class TlsSession {
public:
    TlsSession(SSL* ssl, Socket::Native fd) : ssl_(ssl), fd_(fd) {}
    ~TlsSession() {
        // A close_notify if it can leave at once; the peer needs none.
        (void)SSL_shutdown(ssl_);
        SSL_free(ssl_);
        tls_system::close(fd_);
    }
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    SSL* ssl() const { return ssl_; }
    Socket::Native fd() const { return fd_; }
    std::mutex& lock() { return lock_; }

private:
    SSL* ssl_;
    Socket::Native fd_;  // the session's own handle on the connection, so that it outlives the socket it came from
    std::mutex lock_;
};

namespace {

// The text of OpenSSL's first queued error (and the queue cleared).
std::string openssl_error(const char* what) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return *what ? std::string(what) : std::string("unknown TLS error");
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return *what ? std::string(what) + ": " + text : std::string(text);
}

// The outcome of one call into a session, taken while its lock is held.
enum class Want { None, Read, Write };

struct Outcome {
    Want want = Want::None;
    std::optional<Error> error;
    bool ended = false;  // the peer closed the stream
};

// Before each call into a session: no stale queued error or system error is
// taken for the call's own.
void clear_errors() {
    if (ERR_peek_error() != 0) ERR_clear_error();  // (the queue is nearly always empty: clearing it costs more)
    tls_system::clear_error();
}

Outcome classify(SSL* ssl, int result, const char* what) {
    int saved = tls_system::last_error();
    switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ: return {Want::Read, {}, false};
    case SSL_ERROR_WANT_WRITE: return {Want::Write, {}, false};
    case SSL_ERROR_ZERO_RETURN: return {Want::None, {}, true};
    case SSL_ERROR_SYSCALL:
        ERR_clear_error();
        if (saved == 0) return {Want::None, {}, true};
        return {Want::None, Error(os_error_text_with_code(saved)), false};
    default: return {Want::None, Error(openssl_error(what)), false};
    }
}

using Clock = std::chrono::steady_clock;

// Waits, outside the session's lock, until the socket can do what the session
// asked for, or the deadline passes (ErrorKind::TimedOut). The wait is cut
// into slices after which the caller tries the session again, so that a
// wake-up taken by the other thread of the connection costs a slice at most.
Status wait_for(Socket::Native fd, Want want, std::optional<Clock::time_point> deadline) {
    constexpr long long slice_ms = 1000;
    long long wait_ms = slice_ms;
    if (deadline) {
        long long left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        if (left <= 0) return fail(tls_system::timed_out());
        wait_ms = std::min(left, slice_ms);
    }
    return tls_system::wait(fd, want == Want::Write, static_cast<int>(wait_ms));
}

std::optional<Clock::time_point> deadline_after(std::optional<std::chrono::milliseconds> limit) {
    if (!limit) return std::nullopt;
    return Clock::now() + *limit;
}

// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE when the
// peer went away; this one sends as plain sockets do, never raising a signal.
int bio_write(BIO* bio, const char* data, int size) {
    BIO_clear_retry_flags(bio);
    auto moved = tls_system::send(static_cast<Socket::Native>(BIO_get_fd(bio, nullptr)), data,
                                  static_cast<std::size_t>(size));
    if (moved.would_block) BIO_set_retry_write(bio);
    return moved.bytes;
}

int bio_read(BIO* bio, char* buf, int size) {
    BIO_clear_retry_flags(bio);
    auto moved = tls_system::receive(static_cast<Socket::Native>(BIO_get_fd(bio, nullptr)), buf,
                                     static_cast<std::size_t>(size));
    if (moved.bytes == 0) BIO_set_flags(bio, BIO_FLAGS_IN_EOF);  // read by BIO_eof, as the socket BIO's own reads set it
    if (moved.would_block) BIO_set_retry_read(bio);
    return moved.bytes;
}

// The socket BIO's own controls (the descriptor, flush) serve this one too.
long bio_ctrl(BIO* bio, int cmd, long num, void* ptr) {
    static const BIO_METHOD* socket_method = BIO_s_socket();
    return BIO_meth_get_ctrl(socket_method)(bio, cmd, num, ptr);
}

int bio_create(BIO* bio) {
    BIO_set_init(bio, 0);
    BIO_set_data(bio, nullptr);
    return 1;
}

int bio_destroy(BIO*) { return 1; }

// The method table, made once for the process: constant data, not state.
BIO_METHOD* no_signal_socket_method() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "kx socket");
        if (!m) return m;
        BIO_meth_set_write(m, bio_write);
        BIO_meth_set_read(m, bio_read);
        BIO_meth_set_ctrl(m, bio_ctrl);
        BIO_meth_set_create(m, bio_create);
        BIO_meth_set_destroy(m, bio_destroy);
        return m;
    }();
    return method;
}

// A session on its own non-blocking handle of the socket's connection.
Result<std::shared_ptr<TlsSession>> new_session(Socket& socket, SSL_CTX* ctx) {
    Socket::Native fd = KX_TRY(tls_system::session_handle(socket.fd()));
    SSL* ssl = SSL_new(ctx);
    if (!ssl) {
        tls_system::close(fd);
        return fail(openssl_error("TLS session"));
    }
    auto session = std::make_shared<TlsSession>(ssl, fd);
    BIO_METHOD* method = no_signal_socket_method();
    BIO* bio = method ? BIO_new(method) : nullptr;
    if (!bio) return fail(openssl_error("TLS session"));
    // (OpenSSL keeps a Winsock SOCKET in an int too.)
    BIO_set_fd(bio, static_cast<int>(fd), BIO_NOCLOSE);
    SSL_set_bio(ssl, bio, bio);
    return session;
}

// TLS 1.3 only, no session tickets (every command is one connection), and a
// peer that closes without close_notify reads as the end of the stream, as
// it would on a plain connection.
Status configure(SSL_CTX* ctx) {
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1)
        return fail(openssl_error("TLS setup"));
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_TICKET | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // AES-128-GCM first: with the processors' AES instructions it is the
    // cheapest of the three per byte, and as sound for this use.
    if (SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256") != 1)
        return fail(openssl_error("TLS setup"));
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    (void)SSL_CTX_set_num_tickets(ctx, 0);
    // Records are taken from the socket in large reads rather than a header
    // and a body at a time.
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, 64 * 1024);
    return {};
}

struct CtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

std::string fingerprint_of(X509* cert) {
    EVP_PKEY* key = X509_get0_pubkey(cert);
    if (!key) return {};
    unsigned char* der = nullptr;
    int len = i2d_PUBKEY(key, &der);
    if (len <= 0) return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    bool ok = EVP_Digest(der, static_cast<std::size_t>(len), digest, &digest_len, EVP_sha256(), nullptr) == 1;
    OPENSSL_free(der);
    if (!ok) return {};
    unsigned char text[64];
    int n = EVP_EncodeBlock(text, digest, static_cast<int>(digest_len));
    std::string b64(reinterpret_cast<char*>(text), static_cast<std::size_t>(n));
    while (!b64.empty() && b64.back() == '=') b64.pop_back();
    return fingerprint_prefix + b64;
}

}  // namespace

Status tls_connect(Socket& socket, const std::string& server_name, std::optional<std::chrono::milliseconds> limit) {
    CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return fail(openssl_error("TLS setup"));
    KX_CHECK(configure(ctx.get()));
    // The key is pinned by the caller; no certificate authority vouches for it.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    auto session = KX_TRY(new_session(socket, ctx.get()));
    SSL* ssl = session->ssl();
    if (!tls_system::is_ip_literal(server_name) && SSL_set_tlsext_host_name(ssl, server_name.c_str()) != 1)
        return fail(openssl_error("TLS setup"));
    const auto deadline = deadline_after(limit);
    for (;;) {
        clear_errors();
        int r = SSL_connect(ssl);
        if (r == 1) break;
        Outcome out = classify(ssl, r, "");
        if (out.error) return fail(std::move(*out.error));
        if (out.ended) return fail("the server closed the connection");
        KX_CHECK(wait_for(session->fd(), out.want, deadline));
    }
    socket.attach_tls(std::move(session));
    return {};
}

Result<std::string> tls_peer_fingerprint(const Socket& socket) {
    if (!socket.tls()) return fail("not a TLS connection");
    X509* cert = SSL_get1_peer_certificate(socket.tls()->ssl());
    if (!cert) return fail("the server sent no certificate");
    std::string fp = fingerprint_of(cert);
    X509_free(cert);
    if (fp.empty()) return fail("the server's certificate key cannot be read");
    return fp;
}

Result<std::string> certificate_fingerprint(const std::string& cert_path) {
    KX_CHECK(check_path(cert_path));
    FILE* f = std::fopen(cert_path.c_str(), "rb");
    if (!f) return fail(cert_path + ": " + last_os_error());
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (!cert) return fail(openssl_error((cert_path + ": not a PEM certificate").c_str()));
    std::string fp = fingerprint_of(cert);
    X509_free(cert);
    if (fp.empty()) return fail(cert_path + ": the certificate's key cannot be read");
    return fp;
}

Result<std::shared_ptr<TlsServerContext>> TlsServerContext::load(const std::string& cert_path,
                                                                 const std::string& key_path) {
    KX_CHECK(check_path(cert_path));
    KX_CHECK(check_path(key_path));
    CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) return fail(openssl_error("TLS setup"));
    KX_CHECK(configure(ctx.get()));
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert_path.c_str()) != 1)
        return fail(openssl_error((cert_path + ": cannot load the certificate").c_str()));
    if (SSL_CTX_use_PrivateKey_file(ctx.get(), key_path.c_str(), SSL_FILETYPE_PEM) != 1)
        return fail(openssl_error((key_path + ": cannot load the private key").c_str()));
    if (SSL_CTX_check_private_key(ctx.get()) != 1)
        return fail(openssl_error((key_path + ": the key does not match the certificate " + cert_path).c_str()));
    return std::shared_ptr<TlsServerContext>(new TlsServerContext(ctx.release()));
}

TlsServerContext::~TlsServerContext() { SSL_CTX_free(static_cast<SSL_CTX*>(ctx_)); }

Status tls_start_accept(Socket& socket, const TlsServerContext& context) {
    auto session = KX_TRY(new_session(socket, static_cast<SSL_CTX*>(context.native())));
    SSL_set_accept_state(session->ssl());
    socket.attach_tls(std::move(session));
    return {};
}

Result<HandshakeStep> tls_accept_step(Socket& socket) {
    TlsSession* session = socket.tls();
    if (!session) return fail("not a TLS connection");
    std::lock_guard guard(session->lock());
    clear_errors();
    int r = SSL_do_handshake(session->ssl());
    if (r == 1) return HandshakeStep::Done;
    Outcome out = classify(session->ssl(), r, "TLS handshake failed");
    if (out.error) return fail(std::move(*out.error));
    if (out.ended) return fail(Error("TLS handshake failed: the peer closed the connection", ErrorKind::ClosedConnection));
    return out.want == Want::Read ? HandshakeStep::WantRead : HandshakeStep::WantWrite;
}

namespace {

// One read or write under the session's lock; waits outside it.
template <class Call>
Result<std::size_t> io_loop(TlsSession& session, std::optional<std::chrono::milliseconds> limit, const char* what,
                            Call call) {
    const auto deadline = deadline_after(limit);
    for (;;) {
        Outcome out;
        {
            std::lock_guard guard(session.lock());
            clear_errors();
            std::size_t done = 0;
            int r = call(session.ssl(), &done);
            if (r == 1) return done;
            out = classify(session.ssl(), r, what);
        }
        if (out.error) return fail(std::move(*out.error));
        if (out.ended) return std::size_t{0};
        KX_CHECK(wait_for(session.fd(), out.want, deadline));
    }
}

}  // namespace

Result<std::size_t> tls_read(TlsSession& session, char* buf, std::size_t cap,
                             std::optional<std::chrono::milliseconds> limit) {
    return io_loop(session, limit, "TLS read failed",
                   [&](SSL* ssl, std::size_t* done) { return SSL_read_ex(ssl, buf, cap, done); });
}

Result<std::size_t> tls_write(TlsSession& session, const char* data, std::size_t size,
                              std::optional<std::chrono::milliseconds> limit) {
    return io_loop(session, limit, "TLS write failed",
                   [&](SSL* ssl, std::size_t* done) { return SSL_write_ex(ssl, data, size, done); });
}

void tls_close_notify(TlsSession& session) {
    std::lock_guard guard(session.lock());
    ERR_clear_error();
    (void)SSL_shutdown(session.ssl());
    ERR_clear_error();
}

Result<std::optional<std::size_t>> tls_read_ready(TlsSession& session, char* buf, std::size_t cap) {
    std::lock_guard guard(session.lock());
    clear_errors();
    std::size_t done = 0;
    int r = SSL_read_ex(session.ssl(), buf, cap, &done);
    if (r == 1) return std::optional<std::size_t>(done);
    Outcome out = classify(session.ssl(), r, "TLS read failed");
    if (out.error) return fail(std::move(*out.error));
    if (out.ended) return std::optional<std::size_t>(0);
    return std::optional<std::size_t>();
}

Result<std::optional<std::size_t>> tls_write_ready(TlsSession& session, const char* data, std::size_t size) {
    std::lock_guard guard(session.lock());
    clear_errors();
    std::size_t done = 0;
    int r = SSL_write_ex(session.ssl(), data, size, &done);
    if (r == 1) return std::optional<std::size_t>(done);
    Outcome out = classify(session.ssl(), r, "TLS write failed");
    if (out.error) return fail(std::move(*out.error));
    if (out.ended) return fail(Error("the peer closed the connection", ErrorKind::ClosedConnection));
    return std::optional<std::size_t>();
}

bool tls_buffered(TlsSession& session) {
    std::lock_guard guard(session.lock());
    return SSL_has_pending(session.ssl()) == 1;
}

}  // namespace kxlib::platform
