#pragma once
// The `have` table: what each workspace holds, the revision synced and the
// local modification time the client reported after placing it.
#include <cstdint>
#include <optional>
#include <vector>

#include "kxlib/records.h"
#include "kxs/store/meta_store.h"

namespace kxs::store {

struct HaveRow {
    std::int64_t file_id = 0;
    std::int64_t rev = 0;
    std::int64_t mod_time = 0;
};
KX_RECORD(HaveRow, file_id, rev, mod_time)

kxlib::Result<std::optional<HaveRow>> have_of(Tx& tx, std::int64_t workspace_id, std::int64_t file_id);
kxlib::Result<std::vector<HaveRow>> have_in_workspace(Tx& tx, std::int64_t workspace_id);

// Records (or replaces) what the workspace now holds of each file.
kxlib::Status record_have(Tx& tx, std::int64_t workspace_id, const std::vector<HaveRow>& held);
// The workspace no longer holds these files.
kxlib::Status forget_have(Tx& tx, std::int64_t workspace_id, const std::vector<std::int64_t>& file_ids);
// The workspace no longer holds the files a change deleted.
kxlib::Status forget_deleted_by(Tx& tx, std::int64_t workspace_id, std::int64_t change_id);
// No workspace holds the file any more.
kxlib::Status forget_file_everywhere(Tx& tx, std::int64_t file_id);

}  // namespace kxs::store
