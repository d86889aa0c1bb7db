#pragma once
// The `opened` table: files open in a workspace, each in one pending list.
// Every write of the table goes through here.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kxlib/records.h"
#include "kxs/store/depot_kinds.h"
#include "kxs/store/meta_store.h"
#include "kxs/store/revisions.h"

namespace kxs::store {

struct OpenedFile {
    std::int64_t file_id = 0;
    std::string path;
    std::int64_t change_id = 0;
    FileAction action = FileAction::Add;
    std::int64_t user_id = 0;
};
KX_RECORD(OpenedFile, file_id, path, change_id, action, user_id)

// An open of a file, or its lock: whose, through which pending list. A
// workspace deleted since keeps its holders visible as "#<id>".
struct Holder {
    std::int64_t workspace_id = 0;
    std::int64_t user_id = 0;
    std::int64_t change_id = 0;
    std::optional<FileAction> action;  // none for a lock
    std::string host;
    std::string user;
    std::optional<std::string> workspace;
    std::string workspace_text() const {
        return workspace ? *workspace : "#" + std::to_string(workspace_id);
    }
    std::string action_text() const { return action ? std::string(action_name(*action)) : std::string(); }
};
KX_RECORD(Holder, workspace_id, user_id, change_id, action, host, user, workspace)

// A file open in a pending list, with how the depot and the workspace hold it.
struct OpenedAtHead {
    std::int64_t file_id = 0;
    std::string path;
    FileAction action = FileAction::Add;
    std::int64_t head_rev = 0;
    std::optional<FileAction> head_action;  // none before the first submit
    std::optional<std::int64_t> have_rev;   // none when the workspace holds no revision
};
KX_RECORD(OpenedAtHead, file_id, path, action, head_rev, head_action, have_rev)

// A new open.
struct NewOpen {
    std::int64_t workspace_id = 0;
    std::int64_t file_id = 0;
    std::int64_t change_id = 0;
    FileAction action = FileAction::Add;
    std::int64_t user_id = 0;
    std::string host;
    std::int64_t base_rev = 0;
};
KX_RECORD(NewOpen, workspace_id, file_id, change_id, action, user_id, host, base_rev)

// What one workspace has open, ordered by path.
kxlib::Result<std::vector<OpenedFile>> opened_in_workspace(Tx& tx, std::int64_t workspace_id);
// The workspace's open row of one file.
kxlib::Result<std::optional<OpenedFile>> opened_file(Tx& tx, std::int64_t workspace_id, std::int64_t file_id);
// The files of one pending list open in the workspace, ordered by path.
kxlib::Result<std::vector<OpenedFile>> opened_in_pending(Tx& tx, std::int64_t workspace_id, std::int64_t change_id);
// The same, with their head revisions and what the workspace holds.
kxlib::Result<std::vector<OpenedAtHead>> opened_at_head(Tx& tx, std::int64_t workspace_id, std::int64_t change_id);
// Every open of the file, ordered by pending list.
kxlib::Result<std::vector<Holder>> openers_of(Tx& tx, std::int64_t file_id);
// The opened files of a pending list, in path order, at the revision they were opened at.
kxlib::Result<std::vector<ChangeFile>> files_opened_in(Tx& tx, std::int64_t change_id);
kxlib::Result<std::int64_t> count_opened_in(Tx& tx, std::int64_t change_id);
kxlib::Result<bool> any_opened_in(Tx& tx, std::int64_t change_id);

kxlib::Status open_file(Tx& tx, const NewOpen& open);
// Moves the workspace's opens of the files to another pending list.
kxlib::Status move_opened(Tx& tx, std::int64_t workspace_id, const std::vector<std::int64_t>& file_ids,
                          std::int64_t change_id);
kxlib::Status close_opened(Tx& tx, std::int64_t workspace_id, std::int64_t file_id);
// Closes the workspace's opens of the files a change submitted.
kxlib::Status close_submitted(Tx& tx, std::int64_t workspace_id, std::int64_t change_id);

}  // namespace kxs::store
