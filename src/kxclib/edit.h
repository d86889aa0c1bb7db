#pragma once
// edit: opens archive files for editing, then makes their local copies
// writable (synced files are kept read-only).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kxclib/identity.h"
#include "kxproto/edit.h"

namespace kxclib {

// The request record of edit and delete, with the identity texts normalised.
kxlib::Result<kxproto::OpenRequest> make_open_request(const Identity& id, const std::vector<std::string>& path_list,
                                                      const std::string& rgx, std::int64_t pending);

// Connects, sends an edit or delete request and reads replies until the file
// list ("Recv"), whose detail it returns: "Ok" and "Warning" replies before it
// go to the log, any other kind ends the command with its detail.
kxlib::Result<std::string> open_exchange(const std::string& port, kxproto::Code code,
                                         const kxproto::OpenRequest& request, std::string_view target);

kxlib::Result<kxproto::EditInfo> edit(const Identity& id, const std::vector<std::string>& path_list,
                                      const std::string& rgx, std::int64_t pending);

}  // namespace kxclib
