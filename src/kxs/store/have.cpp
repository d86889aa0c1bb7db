/*
 * Reads and writes the have table in the caller's transaction: lookups by workspace and file,
 * upserts of what a workspace now holds, and deletes by a file list, by a change's deleted files
 * or across all workspaces.
 */
#include "kxs/store/have.h"

#include "kxs/store/depot_kinds.h"
#include "kxs/store/row_record.h"

namespace kxs::store {

using kxlib::Result;
using kxlib::Status;
namespace {

// The text ends in the workspace condition so callers can append further AND clauses, and its
// first parameter is always the workspace id.
constexpr std::string_view have_select = "SELECT file_id, rev, mod_time FROM have WHERE workspace_id = ?";

// This is HaveRow with the workspace id added, and its fields are in the order of the insert's
// columns.
struct HaveInsert {
    std::int64_t workspace_id = 0;
    std::int64_t file_id = 0;
    std::int64_t rev = 0;
    std::int64_t mod_time = 0;
};
KX_RECORD(HaveInsert, workspace_id, file_id, rev, mod_time)

}  // namespace

Result<std::optional<HaveRow>> have_of(Tx& tx, std::int64_t workspace_id, std::int64_t file_id) {
    return select_one<HaveRow>(tx, std::string(have_select) + " AND file_id = ?", {workspace_id, file_id});
}

Result<std::vector<HaveRow>> have_in_workspace(Tx& tx, std::int64_t workspace_id) {
    return select_all<HaveRow>(tx, have_select, {workspace_id});
}

Status record_have(Tx& tx, std::int64_t workspace_id, const std::vector<HaveRow>& held) {
    std::vector<HaveInsert> rows;
    rows.reserve(held.size());
    for (const HaveRow& h : held) rows.push_back({workspace_id, h.file_id, h.rev, h.mod_time});
    // A file the workspace already holds keeps its row and takes the new rev and mod_time, so
    // recording it again overwrites the row rather than failing.
    return insert_records(tx, "INSERT INTO have (workspace_id, file_id, rev, mod_time) VALUES", rows,
                          "ON CONFLICT (workspace_id, file_id) DO UPDATE SET rev = excluded.rev, "
                          "mod_time = excluded.mod_time");
}

Status forget_have(Tx& tx, std::int64_t workspace_id, const std::vector<std::int64_t>& file_ids) {
    return exec_for_ids(tx, "DELETE FROM have WHERE workspace_id = ? AND file_id IN {ids}", {workspace_id}, file_ids);
}

Status forget_deleted_by(Tx& tx, std::int64_t workspace_id, std::int64_t change_id) {
    // The subquery picks the files whose revision in this change has the Delete action; other
    // files the change touched stay held.
    return tx.exec("DELETE FROM have WHERE workspace_id = ? AND file_id IN "
                   "(SELECT file_id FROM revisions WHERE change_id = ? AND action = ?)",
                   {workspace_id, change_id, enum_param(FileAction::Delete)});
}

Status forget_file_everywhere(Tx& tx, std::int64_t file_id) {
    return tx.exec("DELETE FROM have WHERE file_id = ?", {file_id});
}

}  // namespace kxs::store
