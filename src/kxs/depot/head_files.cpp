/*
 * Lists files by their head revision through one shared SELECT, narrowed either to a path range or
 * to one exact path.
 */
#include "kxs/depot/head_files.h"

#include "kxs/depot/selection.h"

namespace kxs {

using kxlib::Result;
namespace {

// The inner join to the head revision, together with head_rev > 0, leaves out files with no
// submitted revision.
constexpr std::string_view head_select =
    "SELECT f.id, f.path, f.head_rev, r.action FROM files f "
    "JOIN revisions r ON r.file_id = f.id AND r.rev = f.head_rev WHERE f.head_rev > 0";

// deleted is true exactly when the head revision's action is "delete".
HeadFile head_from(const Row& r) { return {r.integer(0), r.text(1), r.integer(2), r.text(3) == "delete"}; }

}  // namespace

Result<std::vector<HeadFile>> head_files_below(Tx& tx, std::string_view prefix, bool descending) {
    std::string sql(head_select);
    SqlParams params;
    if (!prefix.empty()) {
        // The prefix becomes the half-open range [prefix, end). An empty end from prefix_end means
        // there is no upper bound, so only the lower bound is added.
        std::string end = prefix_end(std::string(prefix));
        sql += end.empty() ? " AND f.path >= ?" : " AND f.path >= ? AND f.path < ?";
        params.push_back(std::string(prefix));
        if (!end.empty()) params.push_back(std::move(end));
    }
    sql += descending ? " ORDER BY f.path DESC" : " ORDER BY f.path";
    std::vector<HeadFile> files;
    for (const Row& r : KX_TRY(tx.query(sql, params))) files.push_back(head_from(r));
    return files;
}

Result<std::optional<HeadFile>> head_file(Tx& tx, std::string_view path) {
    std::string sql = std::string(head_select) + " AND f.path = ?";
    // An exact path match yields at most one file, so a missing path gives an empty optional.
    auto row = KX_TRY(tx.query_one(sql, {std::string(path)}));
    if (!row) return std::optional<HeadFile>();
    return std::optional<HeadFile>(head_from(*row));
}

}  // namespace kxs
