/*
 * Wraps OpenSSL for random hex tokens, SHA-256 hex digests and length-checked constant-time
 * comparison. All hex output goes through one local lower-case encoder.
 */
#include "kxs/auth/random.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <vector>

namespace kxs::auth {
namespace {

// Two characters per byte, high nibble first: the byte 0x3f gives "3f".
std::string to_hex(const unsigned char* data, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

}  // namespace

kxlib::Result<std::string> random_hex(std::size_t bytes) {
    std::vector<unsigned char> buf(bytes);
    // A generator failure becomes an error instead of returning the buffer's unfilled bytes.
    if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) return kxlib::fail("random generator failed");
    return to_hex(buf.data(), buf.size());
}

std::string sha256_hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
    return to_hex(digest, size);
}

bool equal_in_constant_time(std::string_view a, std::string_view b) {
    // Texts of unequal length return false at once, so the timing reveals only whether the lengths
    // differ, not the contents.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kxs::auth
