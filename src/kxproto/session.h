/*
 * Declares the login request, which carries passwd after the Header, and the unlock_login request,
 * which carries a name instead.
 */
#pragma once
// The records of the session exchange.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kxlib/records.h"
#include "kxproto/shared_records.h"

namespace kxproto {

struct LoginRequest {
    Header header;
    std::string passwd;
};
KX_RECORD(LoginRequest, header, passwd)

struct UnlockLoginRequest {
    Header header;
    std::string name;
};
KX_RECORD(UnlockLoginRequest, header, name)

}  // namespace kxproto
