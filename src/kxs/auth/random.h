#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "kxlib/error.h"

namespace kxs::auth {

// Lower-case hex of `bytes` bytes from the system's cryptographic generator.
kxlib::Result<std::string> random_hex(std::size_t bytes);
// Lower-case hex of the SHA-256 digest of the text.
std::string sha256_hex(std::string_view text);
// Compares without leaking where two texts first differ.
bool equal_in_constant_time(std::string_view a, std::string_view b);

}  // namespace kxs::auth
