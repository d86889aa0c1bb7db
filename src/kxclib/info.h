#pragma once
// The server's description of itself.
#include <cstdint>
#include <string>

#include "kxclib/identity.h"

namespace kxclib {

struct SerInfo {
    std::string ser_version, ip_port, arc_root, hash_data_root;
    std::uint64_t login_expired_time = 0;
    std::uint64_t login_failed_tolerance = 0;
    std::uint64_t login_failed_sleep = 0;
    std::uint64_t password_min_length = 0;
    std::string server_online_time;
};
KX_RECORD(SerInfo, ser_version, ip_port, arc_root, hash_data_root, login_expired_time, login_failed_tolerance,
          login_failed_sleep, password_min_length, server_online_time)

Result<SerInfo> info(const Identity& id);

}  // namespace kxclib
