/*
 * Reads and changes the `files` table, one row per depot path with its head revision number, which
 * is 0 while nothing is submitted. add_file and remove_file keep the name index in step through
 * index_names and unindex_names. The head queries join the head revision and report a deletion
 * through a CASE, with the delete action's stored name as their first parameter. Paged walks
 * narrow a path column with add_page. drop_file_if_unused removes a file row only when no other
 * table refers to it.
 */
#include "kxs/store/files.h"

#include "kxs/store/depot_kinds.h"
#include "kxs/store/name_index.h"
#include "kxs/store/row_record.h"

namespace kxs::store {

using kxlib::Result;
using kxlib::Status;
namespace {

constexpr std::string_view file_select = "SELECT id, path, head_rev FROM files ";

// The head revision's action decides `deleted`; its name is the first parameter.
constexpr std::string_view head_select =
    "SELECT f.id, f.path, f.head_rev, CASE WHEN r.action = ? THEN 1 ELSE 0 END FROM files f "
    "JOIN revisions r ON r.file_id = f.id AND r.rev = f.head_rev WHERE f.head_rev > 0";

// A file counts while it is at head, not yet submitted at all, or opened;
// the name of a deletion is the first parameter.
constexpr std::string_view counted_select =
    "SELECT 1 FROM files f LEFT JOIN revisions r ON r.file_id = f.id AND r.rev = f.head_rev "
    "WHERE (f.head_rev = 0 OR r.action <> ? OR EXISTS (SELECT 1 FROM opened o WHERE o.file_id = f.id)) ";

// The stored form of a delete action, bound as the first placeholder of head_select and
// counted_select.
SqlValue delete_name() { return enum_param(FileAction::Delete); }

}  // namespace

Result<std::optional<FileRow>> file_at(Tx& tx, std::string_view path) {
    return select_one<FileRow>(tx, std::string(file_select) + "WHERE path = ?", {std::string(path)});
}

Result<std::vector<FileRow>> files_below(Tx& tx, std::string_view prefix) {
    // Bounded from the prefix up to prefix_end of it, so the path index can serve the range scan.
    return select_all<FileRow>(tx, std::string(file_select) + "WHERE path >= ? AND path < ? ORDER BY path",
                               {std::string(prefix), prefix_end(std::string(prefix))});
}

Result<std::int64_t> add_file(Tx& tx, std::string_view path, std::set<std::string, std::less<>>* indexed) {
    std::int64_t id =
        KX_TRY(tx.insert("INSERT INTO files (path, head_rev) VALUES (?, 0) RETURNING id", {std::string(path)}));
    KX_CHECK(index_names(tx, path, indexed));
    return id;
}

Result<std::vector<HeadFile>> head_files_below(Tx& tx, std::string_view prefix, bool descending) {
    std::string sql(head_select);
    SqlParams params{delete_name()};
    if (!prefix.empty()) {
        std::string end = prefix_end(std::string(prefix));
        // An empty end from prefix_end leaves only the lower bound. An empty prefix adds no bound
        // at all and lists every head file.
        sql += end.empty() ? " AND f.path >= ?" : " AND f.path >= ? AND f.path < ?";
        params.push_back(std::string(prefix));
        if (!end.empty()) params.push_back(std::move(end));
    }
    sql += descending ? " ORDER BY f.path DESC" : " ORDER BY f.path";
    return select_all<HeadFile>(tx, sql, params);
}

namespace {

// Narrows a walk in `column` order (a path column) to the folder below the
// prefix and to the page. The page's own bound replaces the folder's on its
// side, so that the index seeks to the page instead of reading from the
// folder's start.
void add_page(std::string& sql, SqlParams& params, std::string_view column, std::string_view prefix,
              const HeadPage& page) {
    // Ascending with prefix "//d/" and after "//d/m" gives path > "//d/m" AND path < end.
    // Descending gives path >= "//d/" AND path < "//d/m". Without after, both folder bounds apply.
    std::string col(column);
    std::string end = prefix_end(std::string(prefix));
    bool after = !page.after.empty();
    if (after && !page.descending) {
        sql += " AND " + col + " > ?";
        params.push_back(page.after);
    } else {
        sql += " AND " + col + " >= ?";
        params.push_back(std::string(prefix));
    }
    if (after && page.descending) {
        sql += " AND " + col + " < ?";
        params.push_back(page.after);
    } else if (!end.empty()) {
        sql += " AND " + col + " < ?";
        params.push_back(std::move(end));
    }
    sql += " ORDER BY " + col + (page.descending ? " DESC" : "");
    // A limit of 0 or less means no LIMIT.
    if (page.limit > 0) {
        sql += " LIMIT ?";
        params.push_back(page.limit);
    }
}

}  // namespace

Result<std::vector<HeadFile>> head_files_below(Tx& tx, std::string_view prefix, const HeadPage& page) {
    std::string sql(head_select);
    SqlParams params{delete_name()};
    // The parameters follow the placeholders in order: the delete name first, then the bounds
    // add_page adds.
    add_page(sql, params, "f.path", prefix, page);
    return select_all<HeadFile>(tx, sql, params);
}

Result<std::vector<HeadFile>> head_files_named(Tx& tx, std::string_view prefix, std::string_view first,
                                               std::string_view end, const HeadPage& page) {
    // CROSS JOIN keeps file_leaves the outer loop in SQLite, which would
    // otherwise walk every path below a wide prefix; other backends plan it
    // as the inner join it is.
    std::string sql =
        "SELECT f.id, f.path, f.head_rev, CASE WHEN r.action = ? THEN 1 ELSE 0 END FROM file_leaves l "
        "CROSS JOIN files f JOIN revisions r ON r.file_id = f.id AND r.rev = f.head_rev "
        "WHERE f.path = l.path AND f.head_rev > 0 AND l.leaf >= ?";
    // Bound in placeholder order: the delete name, the first leaf, then the optional end leaf and
    // add_page's bounds on l.path.
    SqlParams params{delete_name(), std::string(first)};
    if (!end.empty()) {
        sql += " AND l.leaf < ?";
        params.push_back(std::string(end));
    }
    add_page(sql, params, "l.path", prefix, page);
    return select_all<HeadFile>(tx, sql, params);
}

Result<std::optional<HeadFile>> head_file(Tx& tx, std::string_view path) {
    // head_select already ends in a WHERE clause, so this appends with " AND".
    return select_one<HeadFile>(tx, std::string(head_select) + " AND f.path = ?", {delete_name(), std::string(path)});
}

Result<bool> counted_file_at(Tx& tx, std::string_view path) {
    // counted_select ends with a space, so "AND" can follow it directly.
    auto row = KX_TRY(tx.query_one(std::string(counted_select) + "AND f.path = ?", {delete_name(), std::string(path)}));
    return row.has_value();
}

Result<bool> counted_file_below(Tx& tx, std::string_view folder) {
    // The trailing slash keeps folder "//d/a" from matching "//d/ab"; LIMIT 1 stops at the first
    // counted file.
    std::string below = std::string(folder) + "/";
    auto row = KX_TRY(tx.query_one(std::string(counted_select) + "AND f.path >= ? AND f.path < ? LIMIT 1",
                                   {delete_name(), below, prefix_end(below)}));
    return row.has_value();
}

Status advance_heads(Tx& tx, const std::vector<std::int64_t>& file_ids) {
    // Each listed file's head goes up by one from whatever it is; the revision rows themselves are
    // not checked here.
    return exec_for_ids(tx, "UPDATE files SET head_rev = head_rev + 1 WHERE id IN {ids}", {}, file_ids);
}

Result<bool> file_in_use(Tx& tx, std::int64_t file_id) {
    // A row comes back only when the file exists and an open, a shelf or a lock uses it, so an
    // unknown id reads as not in use.
    auto row = KX_TRY(tx.query_one(
        "SELECT 1 FROM files WHERE id = ? AND (EXISTS (SELECT 1 FROM opened WHERE file_id = ?)"
        " OR EXISTS (SELECT 1 FROM shelved WHERE file_id = ?) OR EXISTS (SELECT 1 FROM locks WHERE file_id = ?))",
        {file_id, file_id, file_id, file_id}));
    return row.has_value();
}

Status remove_file(Tx& tx, const FileRow& file) {
    // The row goes first, then the path's names leave the index.
    KX_CHECK(tx.exec("DELETE FROM files WHERE id = ?", {file.id}));
    return unindex_names(tx, file.path);
}

Status drop_file_if_unused(Tx& tx, std::int64_t file_id) {
    // Matches only a file that was never submitted and has no row in opened, shelved, locks,
    // revisions or have. Anything else returns success and changes nothing.
    auto row = KX_TRY(tx.query_one(
        "SELECT path FROM files WHERE id = ? AND head_rev = 0"
        " AND NOT EXISTS (SELECT 1 FROM opened WHERE file_id = ?)"
        " AND NOT EXISTS (SELECT 1 FROM shelved WHERE file_id = ?)"
        " AND NOT EXISTS (SELECT 1 FROM locks WHERE file_id = ?)"
        " AND NOT EXISTS (SELECT 1 FROM revisions WHERE file_id = ?)"
        " AND NOT EXISTS (SELECT 1 FROM have WHERE file_id = ?)",
        {file_id, file_id, file_id, file_id, file_id, file_id}));
    if (!row) return {};
    // The path comes from the query, so unindex_names removes exactly the names that were indexed
    // for it.
    return remove_file(tx, FileRow{file_id, row->text(0), 0});
}

}  // namespace kxs::store
