#pragma once
// The servers whose TLS keys this user trusts: known_servers in the client's
// configuration folder, owner-only, one line per address as written
// ("ssl:host:port SHA256:..."). A key is trusted on first use, recorded and
// logged; afterwards the address must present the same key.
#include <string>
#include <string_view>

#include "kxlib/error.h"

namespace kxlib {

// Pins the key in advance for every address a process connects to, in the
// form the client logs and `kxs fingerprint` prints.
inline constexpr const char* trust_variable = "KX_TRUST";
inline constexpr const char* trust_store_name = "known_servers";

// Accepts the key the server at this address presented, or refuses it with a
// text giving both fingerprints and what to do. Nothing has been sent to the
// server when this is called.
Status check_server_key(std::string_view address, const std::string& fingerprint);

}  // namespace kxlib
