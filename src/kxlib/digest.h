#pragma once
// Digests of local files, all as lower-case hexadecimal text, computed by
// streaming the file in constant memory.
#include <cstddef>
#include <string>
#include <string_view>

#include "kxlib/error.h"

namespace kxlib {

std::string hex_lower(const void* bytes, std::size_t size);

// "sha1", "sha256", "sha512" or "hash" (the object digest); the checks and
// texts of the module function hash.
Result<std::string> file_digest(const std::string& path, std::string_view method);
// SHA-512 over "gq SIZE\0" and the file, followed by the decimal size.
Result<std::string> object_digest(const std::string& path);
// BLAKE3 with 64 bytes of extended output.
Result<std::string> content_digest(const std::string& path);

}  // namespace kxlib
