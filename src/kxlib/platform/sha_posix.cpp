/*
 * Implements Sha on OpenSSL's EVP digest interface: the constructor chooses the algorithm and
 * starts a context, update() feeds bytes into it, and finish() writes out the digest. The context
 * lives in State and is freed with EVP_MD_CTX_free when the object is dropped.
 */
#include <openssl/evp.h>

#include "kxlib/platform/sha.h"

namespace kxlib::platform {

struct Sha::State {
    struct Free {
        void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx{EVP_MD_CTX_new()};
};

namespace {

const EVP_MD* md_of(ShaKind kind) {
    switch (kind) {
        case ShaKind::Sha1: return EVP_sha1();
        case ShaKind::Sha256: return EVP_sha256();
        // Sha512 and any value outside the enum fall through to SHA-512.
        case ShaKind::Sha512: break;
    }
    return EVP_sha512();
}

}  // namespace

Sha::Sha(ShaKind kind) : state_(std::make_unique<State>()) { EVP_DigestInit_ex(state_->ctx.get(), md_of(kind), nullptr); }
Sha::Sha(Sha&&) noexcept = default;
Sha& Sha::operator=(Sha&&) noexcept = default;
Sha::~Sha() = default;

void Sha::update(const void* data, std::size_t size) { EVP_DigestUpdate(state_->ctx.get(), data, size); }

std::string Sha::finish() {
    // EVP_MAX_MD_SIZE fits every digest; len receives the real size, 20, 32 or 64 bytes for the
    // three kinds.
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(state_->ctx.get(), out, &len);
    return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace kxlib::platform
