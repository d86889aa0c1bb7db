#pragma once
// The workspace record and the mapping between archive paths ("//...") and
// client paths. Pure functions; comparisons are byte-exact.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kxlib/records.h"

namespace kxlib {

struct WorkspaceItem {
    std::int64_t id = 0;
    std::string name, root, mapping, description;
    std::int64_t lock = 0;
    std::string user, host;
    std::int64_t time = 0;
};
KX_RECORD(WorkspaceItem, id, name, root, mapping, description, lock, user, host, time)

struct MappingEntry {
    std::string arc;
    std::optional<std::string> client;
    bool include = true;
};
using MappingTable = std::vector<MappingEntry>;

enum class Outcome { Mapped, Excluded, NotMapped };
struct Translation {
    Outcome outcome = Outcome::NotMapped;
    std::string path;  // set when Mapped
};

MappingTable parse_mapping(const WorkspaceItem& workspace);
bool is_under(std::string_view path, std::string_view prefix);
Translation arc_to_client(std::string_view path, const MappingTable& table);
Translation client_to_arc(std::string_view path, const MappingTable& table);
// (archive path, client path) when the path translates there and back to itself.
std::optional<std::pair<std::string, std::string>> resolve_pair(std::string_view path, const MappingTable& table);
// The archive path of resolve_pair for a client path (one not starting with
// "//"), without building the client path again; nothing otherwise.
std::optional<std::string> resolve_client_arc(std::string_view path, const MappingTable& table);

}  // namespace kxlib
