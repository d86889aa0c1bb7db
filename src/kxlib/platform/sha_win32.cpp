/*
 * Implements Sha on Windows CNG: each object creates a hash from a process-wide provider, feeds it
 * with BCryptHashData in pieces and reads the digest into a buffer of the algorithm's known
 * length. State owns the hash handle and destroys it when the object is dropped.
 */
#include "kxlib/platform/sha.h"

#include "kxlib/platform/win32.h"

#include <bcrypt.h>

#include <algorithm>

namespace kxlib::platform {

namespace {

// One provider per algorithm for the whole process; CNG providers are
// thread-safe and expensive to open.
BCRYPT_ALG_HANDLE provider(ShaKind kind) {
    // All three static providers are opened together on the first call, whichever kind it asks
    // for; static initialization runs once even when threads call at the same moment.
    static const auto open = [](const wchar_t* name) {
        BCRYPT_ALG_HANDLE h = nullptr;
        ::BCryptOpenAlgorithmProvider(&h, name, nullptr, 0);
        return h;
    };
    static BCRYPT_ALG_HANDLE sha1 = open(BCRYPT_SHA1_ALGORITHM);
    static BCRYPT_ALG_HANDLE sha256 = open(BCRYPT_SHA256_ALGORITHM);
    static BCRYPT_ALG_HANDLE sha512 = open(BCRYPT_SHA512_ALGORITHM);
    switch (kind) {
        case ShaKind::Sha1: return sha1;
        case ShaKind::Sha256: return sha256;
        case ShaKind::Sha512: break;
    }
    return sha512;
}

// Digest sizes in bytes: 160, 256 and 512 bits.
std::size_t length_of(ShaKind kind) {
    switch (kind) {
        case ShaKind::Sha1: return 20;
        case ShaKind::Sha256: return 32;
        case ShaKind::Sha512: break;
    }
    return 64;
}

}  // namespace

struct Sha::State {
    BCRYPT_HASH_HANDLE hash = nullptr;
    std::size_t length = 0;
    ~State() {
        if (hash) ::BCryptDestroyHash(hash);
    }
};

Sha::Sha(ShaKind kind) : state_(std::make_unique<State>()) {
    state_->length = length_of(kind);
    ::BCryptCreateHash(provider(kind), &state_->hash, nullptr, 0, nullptr, 0, 0);
}
Sha::Sha(Sha&&) noexcept = default;
Sha& Sha::operator=(Sha&&) noexcept = default;
Sha::~Sha() = default;

void Sha::update(const void* data, std::size_t size) {
    // BCryptHashData's input parameter is not const, hence the cast.
    auto* p = static_cast<unsigned char*>(const_cast<void*>(data));
    while (size > 0) {
        // The length parameter is a ULONG, so input goes in pieces of at most 2^30 bytes: 3 GiB
        // takes three calls.
        ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 30));
        ::BCryptHashData(state_->hash, p, chunk, 0);
        p += chunk;
        size -= chunk;
    }
}

std::string Sha::finish() {
    // Sized from length_of, exactly the digest length BCryptFinishHash is given.
    std::string out(state_->length, '\0');
    ::BCryptFinishHash(state_->hash, reinterpret_cast<unsigned char*>(out.data()), static_cast<ULONG>(out.size()), 0);
    return out;
}

}  // namespace kxlib::platform
