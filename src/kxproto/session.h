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
    std::string user, host, uid, passwd;
};
KX_RECORD(LoginRequest, user, host, uid, passwd)

struct UnlockLoginRequest {
    std::string user, host, uid, name;
};
KX_RECORD(UnlockLoginRequest, user, host, uid, name)

}  // namespace kxproto
