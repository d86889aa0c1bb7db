#pragma once
// erase: asks the server to erase archive paths; touches no local file.
#include <string>
#include <vector>

#include "kxclib/identity.h"

namespace kxclib {

struct EraseRequest {
    std::string user, host, uid;
    std::vector<std::string> arc_path_list;
    std::string rgx;
};
KX_RECORD(EraseRequest, user, host, uid, arc_path_list, rgx)

struct EraseInfo {
    std::vector<std::string> process_erasing_path_list;
    std::vector<std::string> unable_to_deleted_file_list;
};
KX_RECORD(EraseInfo, process_erasing_path_list, unable_to_deleted_file_list)

Result<EraseInfo> erase(const Identity& id, const std::vector<std::string>& path_list, const std::string& rgx);

}  // namespace kxclib
