/*
 * Hashes passwords with OpenSSL's scrypt under a fresh random salt and checks them against the
 * stored '$'-separated text. The cost parameters are read back from that text, so hashes made at
 * another cost still verify. verify_password_of_nobody runs one scrypt at the current cost only
 * for its duration.
 */
#include "kxs/auth/password.h"

#include <openssl/evp.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

#include "kxs/auth/random.h"

namespace kxs::auth {
namespace {

// 16 MiB of memory and a few tens of milliseconds per hash.
constexpr std::uint64_t cost_n = 1u << 14;
constexpr std::uint64_t cost_r = 8;
constexpr std::uint64_t cost_p = 1;
constexpr std::size_t key_bytes = 32;

std::optional<std::string> scrypt_hex(std::string_view password, std::string_view salt, std::uint64_t n,
                                      std::uint64_t r, std::uint64_t p) {
    std::vector<unsigned char> key(key_bytes);
    // Caps scrypt's memory at 64 MiB. Parameters that need more make the call fail, and the
    // function then returns nullopt instead of allocating.
    if (EVP_PBE_scrypt(password.data(), password.size(), reinterpret_cast<const unsigned char*>(salt.data()),
                       salt.size(), n, r, p, 64ull << 20, key.data(), key.size()) != 1)
        return std::nullopt;
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : key) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// Keeps empty parts. "a$$b" gives "a", "", "b", and a text without sep gives one part.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = text.find(sep, start);
        parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

// The whole text must be a u64 in decimal. An empty text, a sign, trailing characters or an
// overflow all give nullopt.
std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return v;
}

}  // namespace

kxlib::Result<std::string> hash_password(std::string_view password) {
    // The salt is used as its 32 hex characters, the same text that is stored, so verify_password
    // passes parts[4] to scrypt unchanged.
    std::string salt = KX_TRY(random_hex(16));
    auto hash = scrypt_hex(password, salt, cost_n, cost_r, cost_p);
    if (!hash) return kxlib::fail("password hashing failed");
    return "scrypt$" + std::to_string(cost_n) + "$" + std::to_string(cost_r) + "$" + std::to_string(cost_p) + "$" +
           salt + "$" + *hash;
}

bool verify_password(std::string_view password, std::string_view stored) {
    auto parts = split(stored, '$');
    if (parts.size() != 6 || parts[0] != "scrypt") return false;
    auto n = number(parts[1]), r = number(parts[2]), p = number(parts[3]);
    // Bounds the parameters taken from the stored text, so a stored hash cannot ask for unbounded
    // work.
    if (!n || !r || !p || *n > (1u << 20) || *r > 32 || *p > 16) return false;
    auto hash = scrypt_hex(password, parts[4], *n, *r, *p);
    // The hex texts are compared in constant time, so the timing does not show how many leading
    // characters matched.
    return hash && equal_in_constant_time(*hash, parts[5]);
}

// The salt is arbitrary and the result is discarded; only the time spent matters.
void verify_password_of_nobody(std::string_view password) {
    (void)scrypt_hex(password, "no such user", cost_n, cost_r, cost_p);
}

}  // namespace kxs::auth
