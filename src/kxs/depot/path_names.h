#pragma once
// Which names a new depot file may take. The client's file system is
// Windows': it compares names without regard to letter case, drops a
// trailing dot or space, refuses some characters and keeps a few names for
// devices. Two archive paths that Windows would take for one local file, or
// a name it cannot create, are refused when a file is added; files already
// in the depot keep their names and stay usable.
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "kxs/store/meta_store.h"

namespace kxs::depot {

// Why Windows cannot keep `name` (one component of a path) as it is; nothing when it can.
std::optional<std::string> windows_name_problem(std::string_view name);

// The refusals of archive paths that are to become files at head (new
// paths, or paths deleted at head), checked against the depot as the
// transaction sees it. Beyond windows_name_problem of every component: a
// component must not differ only in letter case from a name in the depot at
// the same place, a folder must not be a file in the depot, a file not a
// folder. Only files in the depot at head, or opened somewhere, count.
class NewFileNames {
public:
    explicit NewFileNames(store::Tx& tx) : tx_(tx) {}
    // "<path> -- <why>." for a well-formed archive path; nothing when it may
    // be added, and then the caller adds it (or has it open already): later
    // checks take its folders as found fine and holding a file.
    kxlib::Result<std::optional<std::string>> refusal(std::string_view path);

private:
    store::Tx& tx_;
    std::set<std::string, std::less<>> taken_folders_;
};

}  // namespace kxs::depot
