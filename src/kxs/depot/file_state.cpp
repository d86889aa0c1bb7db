/*
 * Reads how one depot file stands in the metadata store: a given revision with its change's submit
 * time, one workspace's have entry, every open of the file, and its lock. Opens and locks share
 * the Holder shape through holder_from, so both queries select their columns in the same order.
 */
#include "kxs/depot/file_state.h"

namespace kxs {

using kxlib::Result;
namespace {

// A workspace deleted since keeps its holders visible by id.
Holder holder_from(const Row& r) {
    // Columns map by position: workspace id, user id, change id, action, host, user name,
    // workspace name.
    Holder h{r.integer(0), r.integer(1), r.integer(2), r.text(3), r.text(4), r.text(5), r.text(6)};
    // The workspace name comes through a LEFT JOIN, so a missing workspace row leaves column 6
    // null. It is then shown as "#" plus its id, e.g. "#42".
    if (r.is_null(6)) h.workspace = "#" + std::to_string(h.workspace_id);
    return h;
}

}  // namespace

Result<std::optional<RevisionRow>> revision_of(Tx& tx, std::int64_t file_id, std::int64_t rev) {
    // The LEFT JOIN keeps a revision whose change row is missing; submit_time is then empty.
    auto row = KX_TRY(tx.query_one(
        "SELECT r.rev, r.change_id, r.action, r.digest, r.size, r.time, c.submit_time "
        "FROM revisions r LEFT JOIN changes c ON c.id = r.change_id WHERE r.file_id = ? AND r.rev = ?",
        {file_id, rev}));
    if (!row) return std::optional<RevisionRow>();
    // The digest is read as optional, matching a deletion that has none.
    return std::optional<RevisionRow>(RevisionRow{row->integer(0), row->integer(1), row->text(2), row->optional_text(3),
                                                  row->integer(4), row->integer(5), row->optional_integer(6)});
}

Result<std::optional<HaveRow>> have_of(Tx& tx, std::int64_t workspace_id, std::int64_t file_id) {
    auto row = KX_TRY(tx.query_one("SELECT rev, mod_time FROM have WHERE workspace_id = ? AND file_id = ?",
                                   {workspace_id, file_id}));
    if (!row) return std::optional<HaveRow>();
    return std::optional<HaveRow>(HaveRow{row->integer(0), row->integer(1)});
}

Result<std::vector<Holder>> openers_of(Tx& tx, std::int64_t file_id) {
    std::vector<Holder> holders;
    // The user join is inner, so an open whose user row is gone is left out, while a missing
    // workspace still shows.
    for (const Row& r : KX_TRY(tx.query(
             "SELECT o.workspace_id, o.user_id, o.change_id, o.action, o.host, u.name, w.name "
             "FROM opened o JOIN users u ON u.id = o.user_id LEFT JOIN workspaces w ON w.id = o.workspace_id "
             "WHERE o.file_id = ? ORDER BY o.change_id",
             {file_id})))
        holders.push_back(holder_from(r));
    return holders;
}

Result<std::optional<Holder>> lock_of(Tx& tx, std::int64_t file_id) {
    auto row = KX_TRY(tx.query_one(
        "SELECT l.workspace_id, l.user_id, l.change_id, '', l.host, u.name, w.name "
        "FROM locks l JOIN users u ON u.id = l.user_id LEFT JOIN workspaces w ON w.id = l.workspace_id "
        "WHERE l.file_id = ?",
        {file_id}));
    if (!row) return std::optional<Holder>();
    return std::optional<Holder>(holder_from(*row));
}

}  // namespace kxs
