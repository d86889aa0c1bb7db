/*
 * Declares the records of the erase command: EraseRequest, which carries the Header, arc_path_list
 * and rgx, and EraseInfo, the reply record that holds two lists of strings.
 */
#pragma once
// The records of the erase exchange.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kxlib/records.h"
#include "kxproto/shared_records.h"

namespace kxproto {

struct EraseRequest {
    Header header;
    std::vector<std::string> arc_path_list;
    std::string rgx;
};
KX_RECORD(EraseRequest, header, arc_path_list, rgx)

struct EraseInfo {
    std::vector<std::string> process_erasing_path_list;
    std::vector<std::string> unable_to_deleted_file_list;
};
KX_RECORD(EraseInfo, process_erasing_path_list, unable_to_deleted_file_list)

}  // namespace kxproto
