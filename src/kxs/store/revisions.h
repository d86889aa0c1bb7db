#pragma once
// The `revisions` table: what each submitted change did to each file.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kxlib/records.h"
#include "kxs/store/depot_kinds.h"
#include "kxs/store/meta_store.h"

namespace kxs::store {

struct RevisionRow {
    std::int64_t rev = 0;
    std::int64_t change_id = 0;
    FileAction action = FileAction::Add;
    std::optional<std::string> digest;  // object digest; none for a deletion
    std::int64_t size = 0;
    std::int64_t time = 0;
    std::optional<std::int64_t> submit_time;  // of its change
    bool is_delete() const { return action == FileAction::Delete; }
};
KX_RECORD(RevisionRow, rev, change_id, action, digest, size, time, submit_time)

kxlib::Result<std::optional<RevisionRow>> revision_of(Tx& tx, std::int64_t file_id, std::int64_t rev);

// What sync sends for one revision.
struct RevisionContent {
    std::int64_t file_id = 0;
    std::int64_t rev = 0;
    FileAction action = FileAction::Add;
    std::optional<std::string> digest;
    std::int64_t size = 0;
};
KX_RECORD(RevisionContent, file_id, rev, action, digest, size)

// The revisions named by (file id, revision) pairs that exist, in no particular order.
kxlib::Result<std::vector<RevisionContent>> revision_contents(
    Tx& tx, const std::vector<std::pair<std::int64_t, std::int64_t>>& wanted);

// A file a change touches: a revision of a submitted change, or an opened
// file of a pending list (its version is then the revision it was opened at).
struct ChangeFile {
    std::string path;
    std::int64_t version = 0;
    FileAction action = FileAction::Add;
};
KX_RECORD(ChangeFile, path, version, action)

// The revisions a submitted change made, in path order.
kxlib::Result<std::vector<ChangeFile>> revisions_in_change(Tx& tx, std::int64_t change_id);

struct ChangeRevision {
    std::int64_t file_id = 0;
    std::string path;
    std::int64_t rev = 0;
};
KX_RECORD(ChangeRevision, file_id, path, rev)
kxlib::Result<std::vector<ChangeRevision>> change_revisions(Tx& tx, std::int64_t change_id);

// A revision a submit records.
struct NewRevision {
    std::int64_t file_id = 0;
    std::int64_t rev = 0;
    std::int64_t change_id = 0;
    FileAction action = FileAction::Add;
    std::optional<std::string> digest;
    std::int64_t size = 0;
    std::int64_t time = 0;
    std::int64_t user_id = 0;
};
KX_RECORD(NewRevision, file_id, rev, change_id, action, digest, size, time, user_id)
kxlib::Status add_revisions(Tx& tx, const std::vector<NewRevision>& revisions);

// One line of a file's history.
struct HistoryRow {
    std::int64_t rev = 0;
    FileAction action = FileAction::Add;
    std::int64_t time = 0;
    std::string user;
    std::string host;
    std::string workspace;
    std::int64_t size = 0;
    std::int64_t change_id = 0;
    std::string description;
};
KX_RECORD(HistoryRow, rev, action, time, user, host, workspace, size, change_id, description)
kxlib::Result<std::vector<HistoryRow>> file_history(Tx& tx, std::int64_t file_id, bool descending,
                                                    std::int64_t max_number, std::int64_t offset);

// Erasing a file: the digests its revisions use, then the revisions themselves.
kxlib::Result<std::vector<std::string>> revision_digests_of_file(Tx& tx, std::int64_t file_id);
kxlib::Status remove_revisions_of_file(Tx& tx, std::int64_t file_id);

// A revision with content, for the check of the store.
struct RevisionNeed {
    std::string path;
    std::int64_t rev = 0;
    std::string digest;
};
KX_RECORD(RevisionNeed, path, rev, digest)
kxlib::Result<std::vector<RevisionNeed>> revisions_with_content(Tx& tx);

}  // namespace kxs::store
