#pragma once
// SHA-1 and SHA-2 message digests from the system's cryptography: OpenSSL's
// libcrypto on POSIX, Windows' CNG (BCrypt) on Windows.
#include <cstddef>
#include <memory>
#include <string>

namespace kxlib::platform {

enum class ShaKind { Sha1, Sha256, Sha512 };

class Sha {
public:
    explicit Sha(ShaKind kind);
    Sha(Sha&&) noexcept;
    Sha& operator=(Sha&&) noexcept;
    ~Sha();

    void update(const void* data, std::size_t size);
    // The raw digest bytes; the object is spent afterwards.
    std::string finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kxlib::platform
