#pragma once
// edit: opens archive files for editing, then makes their local copies
// writable (synced files are kept read-only).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kxclib/identity.h"

namespace kxclib {

// The request of edit and delete.
struct OpenRequest {
    std::string user, host, uid, workspace;
    std::int64_t pending = -1;
    std::vector<std::string> path_list;
    std::string rgx;
};
KX_RECORD(OpenRequest, user, host, uid, workspace, pending, path_list, rgx)

struct EditInfo {
    std::int64_t pending = 0;
    std::vector<std::string> arc_file_list;
};
KX_RECORD(EditInfo, pending, arc_file_list)

// The request record of edit and delete, with the identity texts normalised.
Result<OpenRequest> make_open_request(const Identity& id, const std::vector<std::string>& path_list,
                                      const std::string& rgx, std::int64_t pending);

// Connects, sends an edit or delete request and reads replies until the file
// list ("Recv"), whose detail it returns: "Ok" and "Warning" replies before it
// go to the log, any other kind ends the command with its detail.
Result<std::string> open_exchange(const std::string& port, Code code, const OpenRequest& request,
                                  std::string_view target);

Result<EditInfo> edit(const Identity& id, const std::vector<std::string>& path_list, const std::string& rgx,
                      std::int64_t pending);

}  // namespace kxclib
