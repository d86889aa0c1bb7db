/*
 * Resolves where the server's certificate and key live, then acts on that pair. It either creates
 * a self-signed pair in the root, or checks that an existing pair loads before fingerprinting its
 * certificate.
 */
#include "kxs/tls_identity.h"

#include "kxlib/platform/platform.h"
#include "kxlib/platform/tls.h"

namespace kxs {

TlsFiles tls_files(const std::string& root, const std::optional<std::string>& cert,
                   const std::optional<std::string>& key) {
    return {cert ? *cert : kxlib::platform::join(root, root_cert_name),
            key ? *key : kxlib::platform::join(root, root_key_name)};
}

kxlib::Status create_root_identity(const std::string& root) {
    TlsFiles files = tls_files(root, std::nullopt, std::nullopt);
    std::string name = "kxs";
    // Without a host name, the certificate is named just "kxs".
    if (auto host = kxlib::platform::host_name()) name += " " + *host;
    return kxlib::platform::create_self_signed(files.cert, files.key, name);
}

kxlib::Result<std::string> identity_fingerprint(const TlsFiles& files) {
    // A pair that fails to load returns that error instead of a fingerprint.
    KX_CHECK(kxlib::platform::TlsServerContext::load(files.cert, files.key));
    return kxlib::platform::certificate_fingerprint(files.cert);
}

}  // namespace kxs
