#pragma once
// The `locks` table: a lock is taken through the pending list a file is open
// in and lives as long as that open.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kxlib/records.h"
#include "kxs/store/meta_store.h"
#include "kxs/store/opened.h"

namespace kxs::store {

kxlib::Result<std::optional<Holder>> lock_of(Tx& tx, std::int64_t file_id);

// The lock on one of a set of files.
struct FileLock {
    std::int64_t file_id = 0;
    std::string user;
    std::string host;
    std::string workspace;
    std::int64_t user_id = 0;
    std::int64_t workspace_id = 0;
};
KX_RECORD(FileLock, file_id, user, host, workspace, user_id, workspace_id)
// The locks on the files, whoever holds them, in no particular order.
kxlib::Result<std::vector<FileLock>> locks_on_files(Tx& tx, const std::vector<std::int64_t>& file_ids);

struct NewLock {
    std::int64_t file_id = 0;
    std::int64_t workspace_id = 0;
    std::int64_t user_id = 0;
    std::int64_t change_id = 0;
    std::string host;
};
KX_RECORD(NewLock, file_id, workspace_id, user_id, change_id, host)
kxlib::Status take_lock(Tx& tx, const NewLock& lock);

kxlib::Status release_lock(Tx& tx, std::int64_t file_id);
// Releases the lock taken through the workspace's open of the file.
kxlib::Status release_lock_of_open(Tx& tx, std::int64_t workspace_id, std::int64_t file_id);
// Releases the user's locks in the workspace on the files a change submitted.
kxlib::Status release_submitted_locks(Tx& tx, std::int64_t workspace_id, std::int64_t user_id, std::int64_t change_id);
// Moves the workspace's locks on the files to another pending list.
kxlib::Status move_locks(Tx& tx, std::int64_t workspace_id, const std::vector<std::int64_t>& file_ids,
                         std::int64_t change_id);
kxlib::Result<bool> any_locks_in(Tx& tx, std::int64_t change_id);

}  // namespace kxs::store
