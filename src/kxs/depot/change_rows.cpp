#include "kxs/depot/change_rows.h"

#include "kxs/depot/workspace_access.h"

namespace kxs {

using kxlib::Result;
namespace {

constexpr const char* change_columns =
    "SELECT c.id, c.status, c.description, c.user_id, u.name, c.workspace_id, c.workspace_name, c.host, c.time, "
    "c.submit_time FROM changes c LEFT JOIN users u ON u.id = c.user_id WHERE c.id = ?";

ChangeRow change_from(const Row& r) {
    ChangeRow c;
    c.id = r.integer(0);
    c.submitted = r.integer(1) == 1;
    c.description = r.text(2);
    c.user_id = r.integer(3);
    c.user = r.text(4);
    c.workspace_id = r.optional_integer(5);
    c.workspace = r.text(6);
    c.host = r.text(7);
    c.time = c.submitted && !r.is_null(9) ? r.integer(9) : r.integer(8);
    return c;
}

// Every archive path the change touches: its revisions, or its opened and shelved files.
Result<std::vector<std::string>> touched_paths(Tx& tx, const ChangeRow& change) {
    std::vector<std::string> paths;
    for (const ChangeFile& f : KX_TRY(change_files(tx, change))) paths.push_back(f.path);
    if (!change.submitted)
        for (std::string& p : KX_TRY(shelved_paths(tx, change.id))) paths.push_back(std::move(p));
    return paths;
}

}  // namespace

std::string no_such_change(std::int64_t id) { return "change " + std::to_string(id) + " does not exist."; }

bool is_admin(const Rights& rights) { return rights.level_on("//") >= Level::Admin; }

Result<std::optional<ChangeRow>> load_change(Tx& tx, std::int64_t id) {
    auto row = KX_TRY(tx.query_one(change_columns, {id}));
    if (!row) return std::optional<ChangeRow>();
    return std::optional<ChangeRow>(change_from(*row));
}

Result<bool> may_see(Tx& tx, const Caller& caller, const Rights& rights, const ChangeRow& change) {
    if (change.user_id == caller.id || is_admin(rights)) return true;
    for (const std::string& path : KX_TRY(touched_paths(tx, change)))
        if (rights.sees(path)) return true;
    return false;
}

Result<ChangeRow> visible_change(Tx& tx, const Caller& caller, const Rights& rights, std::int64_t id) {
    auto change = KX_TRY(load_change(tx, id));
    if (!change || !KX_TRY(may_see(tx, caller, rights, *change))) return kxlib::fail(no_such_change(id));
    return std::move(*change);
}

Result<std::vector<ChangeFile>> change_files(Tx& tx, const ChangeRow& change) {
    std::vector<Row> rows;
    if (change.submitted) {
        rows = KX_TRY(tx.query("SELECT f.path, r.rev, r.action FROM revisions r JOIN files f ON f.id = r.file_id "
                               "WHERE r.change_id = ? ORDER BY f.path",
                               {change.id}));
    } else {
        rows = KX_TRY(tx.query("SELECT f.path, o.base_rev, o.action FROM opened o JOIN files f ON f.id = o.file_id "
                               "WHERE o.change_id = ? ORDER BY f.path",
                               {change.id}));
    }
    std::vector<ChangeFile> files;
    files.reserve(rows.size());
    for (const Row& r : rows) files.push_back({r.text(0), r.integer(1), r.text(2)});
    return files;
}

Result<std::vector<std::string>> shelved_paths(Tx& tx, std::int64_t change_id) {
    auto rows = KX_TRY(tx.query(
        "SELECT f.path FROM shelved s JOIN files f ON f.id = s.file_id WHERE s.change_id = ? ORDER BY f.path",
        {change_id}));
    std::vector<std::string> paths;
    paths.reserve(rows.size());
    for (const Row& r : rows) paths.push_back(r.text(0));
    return paths;
}

Result<std::optional<std::int64_t>> default_pending_of(Tx& tx, const Caller& caller, std::int64_t workspace_id) {
    auto row = KX_TRY(tx.query_one("SELECT change_id FROM default_pending WHERE user_id = ? AND workspace_id = ?",
                                   {caller.id, workspace_id}));
    if (!row) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(row->integer(0));
}

Result<std::int64_t> existing_default_pending(Tx& tx, const Caller& caller, std::string_view workspace) {
    BoundWorkspace ws = KX_TRY(bind_workspace(tx, caller, workspace));
    auto id = KX_TRY(default_pending_of(tx, caller, ws.item.id));
    if (!id)
        return kxlib::fail("there is no default pending list of user " + caller.name + " in workspace " +
                           ws.item.name + ".");
    return *id;
}

}  // namespace kxs
