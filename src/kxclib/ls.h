#pragma once
// Lists files or directories under archive or client paths.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kxclib/identity.h"
#include "kxproto/ls.h"

namespace kxclib {

// One reply entry: a directory text and the names listed under it.
using LsEntry = std::pair<std::string, std::vector<std::string>>;

struct LsQuery {
    std::vector<std::string> path_list;
    bool ls_dir = false;
    bool recur = false;
    bool include_deleted = false;
    std::string rgx;
};

kxlib::Result<std::vector<std::string>> ls(const Identity& id, const LsQuery& query);
// The reply's entries as they came: ls() is ls_result() of them.
kxlib::Result<std::vector<LsEntry>> ls_entries(const Identity& id, const LsQuery& query);

// Calls emit(dir, name, suffix) for every path of the listing, in order; the
// path is their concatenation (see ls_result).
template <class Emit> void for_each_listed(const std::vector<LsEntry>& entries, bool ls_dir, bool recur, Emit&& emit) {
    if (recur) {
        if (entries.empty()) return;
        for (const auto& name : entries.front().second) emit(std::string_view(), name, std::string_view());
        return;
    }
    const std::string_view suffix = ls_dir ? "/" : "";
    for (const auto& [dir, names] : entries)
        for (const auto& name : names) emit(std::string_view(dir), name, suffix);
}

// How many paths for_each_listed gives.
std::size_t listed_count(const std::vector<LsEntry>& entries, bool recur);

// The listing shown to the caller. With recur the names of the first entry are
// already full paths and are returned alone (none when the reply is empty);
// otherwise every name is joined to its directory, and directories get a
// trailing "/".
std::vector<std::string> ls_result(const std::vector<LsEntry>& entries, bool ls_dir, bool recur);

}  // namespace kxclib
