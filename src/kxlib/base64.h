#pragma once
// Base64, standard alphabet with padding, no white space.
#include <string>
#include <string_view>

#include "kxlib/error.h"

namespace kxlib {

Result<std::string> decode_base64(std::string_view text);
std::string encode_base64(std::string_view bytes);

}  // namespace kxlib
