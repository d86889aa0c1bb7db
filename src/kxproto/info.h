/*
 * Declares SerInfo, the record of the info exchange. It holds its server strings and four unsigned
 * 64-bit settings, each of which holds 0 unless it is set.
 */
#pragma once
// The records of the info exchange.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kxlib/records.h"
#include "kxproto/shared_records.h"

namespace kxproto {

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

}  // namespace kxproto
