#pragma once
// The server's TLS identity: a certificate and its private key. By default the
// pair `kxs init` creates in the root (tls_cert.pem; tls_key.pem owner-only);
// an operator may name others with --tls-cert and --tls-key.
#include <optional>
#include <string>

#include "kxlib/error.h"

namespace kxs {

struct TlsFiles {
    std::string cert;
    std::string key;
};

inline constexpr const char* root_cert_name = "tls_cert.pem";
inline constexpr const char* root_key_name = "tls_key.pem";

// The files named on the command line, else the root's own.
TlsFiles tls_files(const std::string& root, const std::optional<std::string>& cert,
                   const std::optional<std::string>& key);
// A new key (owner-only) and a self-signed certificate in the root; fails
// when either file exists already.
kxlib::Status create_root_identity(const std::string& root);
// Loads the pair to check that it can serve, and returns its fingerprint in
// the form clients show.
kxlib::Result<std::string> identity_fingerprint(const TlsFiles& files);

}  // namespace kxs
