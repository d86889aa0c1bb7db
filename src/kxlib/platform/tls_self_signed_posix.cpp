// The server's self-signed TLS identity: a new key (owner-only) and its
// certificate, written once and flushed.
#include <fcntl.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>

#include "kxlib/platform/platform.h"
#include "kxlib/platform/tls.h"

namespace kxlib::platform {

namespace {

// Takes only the first queued error and clears the rest; with an empty queue the text is `what`
// alone.
std::string openssl_error(const char* what) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return what;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return std::string(what) + ": " + text;
}

}  // namespace

// Key and certificate are built in memory first, then the key file is written, then the
// certificate file. If writing the certificate fails, the key file already exists.
Status create_self_signed(const std::string& cert_path, const std::string& key_path, const std::string& common_name) {
    KX_CHECK(check_path(cert_path));
    KX_CHECK(check_path(key_path));
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key) return fail(openssl_error("key generation"));
    // From here the owners free the key and certificate on every return.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_owner(key, EVP_PKEY_free);
    X509* cert = X509_new();
    if (!cert) return fail(openssl_error("certificate"));
    std::unique_ptr<X509, decltype(&X509_free)> cert_owner(cert, X509_free);
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) return fail(openssl_error("certificate"));
    // Clearing the top bit keeps the 128-bit serial a positive DER INTEGER.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
    BN_free(bn);
    // 100 × 365 × 86400 = 3,153,600,000 seconds; leap days are not counted.
    constexpr long hundred_years = 100L * 365 * 24 * 3600;
    X509_NAME* name = X509_get_subject_name(cert);
    // Version value 2 is X.509 v3. notBefore is set an hour before now. The issuer is the
    // subject's own name, and the key signs with SHA-256. The && chain stops at the first failing
    // step.
    ok = ok && X509_set_version(cert, 2) == 1 && X509_gmtime_adj(X509_getm_notBefore(cert), -3600) &&
         X509_gmtime_adj(X509_getm_notAfter(cert), hundred_years) && X509_set_pubkey(cert, key) == 1 &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) == 1 &&
         X509_set_issuer_name(cert, name) == 1 && X509_sign(cert, key, EVP_sha256()) > 0;
    if (!ok) return fail(openssl_error("certificate"));

    // O_EXCL fails if the file exists, O_NOFOLLOW refuses a symlink as the last component, and
    // mode 0600 (less the umask) keeps it to the owner.
    int key_fd = ::open(key_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (key_fd < 0) return fail(key_path + ": " + last_os_error());
    // After a successful fdopen, fclose closes key_fd; only a failed fdopen needs the explicit
    // close.
    FILE* kf = ::fdopen(key_fd, "wb");
    if (!kf) {
        ::close(key_fd);
        return fail(key_path + ": " + last_os_error());
    }
    ok = PEM_write_PrivateKey(kf, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // Flush and fsync run even when the PEM write failed, and any of the three failing makes ok
    // false.
    ok = std::fflush(kf) == 0 && ::fsync(key_fd) == 0 && ok;
    std::fclose(kf);
    if (!ok) return fail(key_path + ": " + openssl_error("cannot write the key"));

    // The certificate is public, so 0644 lets others read it.
    int cert_fd = ::open(cert_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (cert_fd < 0) return fail(cert_path + ": " + last_os_error());
    FILE* cf = ::fdopen(cert_fd, "wb");
    if (!cf) {
        ::close(cert_fd);
        return fail(cert_path + ": " + last_os_error());
    }
    ok = PEM_write_X509(cf, cert) == 1;
    ok = std::fflush(cf) == 0 && ::fsync(cert_fd) == 0 && ok;
    std::fclose(cf);
    if (!ok) return fail(cert_path + ": " + openssl_error("cannot write the certificate"));
    return {};
}

}  // namespace kxlib::platform
