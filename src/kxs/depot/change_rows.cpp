/*
 * Decides which changes a caller may see and reads their files. visible_change loads a change and
 * runs may_see. may_see grants on ownership or Admin on "//" before reading any files, and
 * otherwise looks for one touched path the caller's rights see. change_files takes revisions for a
 * submitted change and opened files for a pending one.
 */
#include "kxs/depot/change_rows.h"

#include "kxs/depot/workspace_access.h"
#include "kxs/store/opened.h"
#include "kxs/store/shelves.h"

namespace kxs::depot {

using kxlib::Result;
namespace {

// Every archive path the change touches: its revisions, or its opened and shelved files.
Result<std::vector<std::string>> touched_paths(store::Tx& tx, const store::ChangeRow& change) {
    std::vector<std::string> paths;
    for (const store::ChangeFile& f : KX_TRY(change_files(tx, change))) paths.push_back(f.path);
    // A pending list also counts its shelved files, so a list whose only touched file is shelved
    // is still visible to a caller who sees that file.
    if (!change.submitted())
        for (std::string& p : KX_TRY(store::shelved_paths(tx, change.id))) paths.push_back(std::move(p));
    return paths;
}

}  // namespace

std::string no_such_change(std::int64_t id) { return "change " + std::to_string(id) + " does not exist."; }

bool is_admin(const Rights& rights) { return rights.level_on("//") >= store::Level::Admin; }

Result<bool> may_see(store::Tx& tx, const Caller& caller, const Rights& rights, const store::ChangeRow& change) {
    // Ownership and Admin are checked first and need no query.
    if (change.user_id == caller.id || is_admin(rights)) return true;
    for (const std::string& path : KX_TRY(touched_paths(tx, change)))
        if (rights.sees(path)) return true;
    return false;
}

Result<store::ChangeRow> visible_change(store::Tx& tx, const Caller& caller, const Rights& rights, std::int64_t id) {
    auto change = KX_TRY(store::change_of(tx, id));
    // A missing change and a hidden one get the same NotFound text, so the reply does not show
    // whether the number exists.
    if (!change || !KX_TRY(may_see(tx, caller, rights, *change)))
        return kxlib::fail(no_such_change(id), kxlib::ErrorKind::NotFound);
    return std::move(*change);
}

Result<std::vector<store::ChangeFile>> change_files(store::Tx& tx, const store::ChangeRow& change) {
    // The kind of change picks the table: revisions once submitted, opened files while pending.
    if (change.submitted()) return store::revisions_in_change(tx, change.id);
    return store::files_opened_in(tx, change.id);
}

Result<std::int64_t> existing_default_pending(store::Tx& tx, const Caller& caller, std::string_view workspace) {
    // The workspace is resolved through bind_workspace, and any error it returns is passed on
    // unchanged.
    BoundWorkspace ws = KX_TRY(bind_workspace(tx, caller, workspace));
    // The lookup is keyed on both the user and the workspace id, so another user's default list in
    // the same workspace does not count.
    auto id = KX_TRY(store::default_pending_of(tx, caller.id, ws.item.id));
    if (!id)
        return kxlib::fail("there is no default pending list of user " + caller.name + " in workspace " +
                           ws.item.name + ".");
    return *id;
}

}  // namespace kxs::depot
