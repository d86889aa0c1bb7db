#pragma once
// How one depot file stands: a revision, what a workspace has, who has it
// open, who holds its lock.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kxs/store/meta_store.h"

namespace kxs {

struct RevisionRow {
    std::int64_t rev = 0;
    std::int64_t change_id = 0;
    std::string action;                 // "add", "edit" or "delete"
    std::optional<std::string> digest;  // object digest; none for a deletion
    std::int64_t size = 0;
    std::int64_t time = 0;
    std::optional<std::int64_t> submit_time;  // of its change
    bool is_delete() const { return action == "delete"; }
};
kxlib::Result<std::optional<RevisionRow>> revision_of(Tx& tx, std::int64_t file_id, std::int64_t rev);

struct HaveRow {
    std::int64_t rev = 0;
    std::int64_t mod_time = 0;
};
kxlib::Result<std::optional<HaveRow>> have_of(Tx& tx, std::int64_t workspace_id, std::int64_t file_id);

// An open of the file, or its lock: whose, through which pending list.
struct Holder {
    std::int64_t workspace_id = 0;
    std::int64_t user_id = 0;
    std::int64_t change_id = 0;
    std::string action;  // empty for a lock
    std::string host, user, workspace;
};
// Every open of the file, ordered by pending list.
kxlib::Result<std::vector<Holder>> openers_of(Tx& tx, std::int64_t file_id);
kxlib::Result<std::optional<Holder>> lock_of(Tx& tx, std::int64_t file_id);

}  // namespace kxs
