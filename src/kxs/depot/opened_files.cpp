#include "kxs/depot/opened_files.h"

#include <algorithm>
#include <set>

#include "kxs/depot/pending_lists.h"
#include "kxs/store/name_index.h"

namespace kxs {

using kxlib::Result;
using kxlib::Status;
namespace {

constexpr std::string_view opened_columns =
    "SELECT o.file_id, f.path, o.change_id, o.action, o.user_id FROM opened o JOIN files f ON f.id = o.file_id ";

OpenedFile opened_from(const Row& r) { return {r.integer(0), r.text(1), r.integer(2), r.text(3), r.integer(4)}; }

}  // namespace

Result<std::vector<OpenedFile>> opened_in_workspace(Tx& tx, std::int64_t workspace_id) {
    std::vector<OpenedFile> files;
    for (const Row& r : KX_TRY(tx.query(std::string(opened_columns) + "WHERE o.workspace_id = ? ORDER BY f.path",
                                        {workspace_id})))
        files.push_back(opened_from(r));
    return files;
}

Result<std::optional<OpenedFile>> opened_file(Tx& tx, std::int64_t workspace_id, std::int64_t file_id) {
    auto row = KX_TRY(tx.query_one(std::string(opened_columns) + "WHERE o.workspace_id = ? AND o.file_id = ?",
                                   {workspace_id, file_id}));
    if (!row) return std::optional<OpenedFile>();
    return std::optional<OpenedFile>(opened_from(*row));
}

std::vector<PathSelector> make_selectors(const std::vector<std::string>& paths, const kxlib::MappingTable& table,
                                         std::vector<std::string>& problems) {
    std::vector<PathSelector> selectors;
    for (const std::string& path : paths) {
        if (auto selector = make_selector(path, table))
            selectors.push_back(std::move(*selector));
        else
            problems.push_back(path + " -- not mapped in workspace.");
    }
    return selectors;
}

Result<std::vector<OpenedFile>> pick_opened(Tx& tx, const Caller& caller, const BoundWorkspace& ws,
                                            const std::vector<std::string>& paths,
                                            const std::vector<std::int64_t>& pending_lists, const RgxFilter& rgx,
                                            std::vector<std::string>& problems, const Rights* rights) {
    std::set<std::int64_t> lists;
    for (std::int64_t number : pending_lists)
        if (auto list = KX_TRY(find_pending(tx, caller, ws.item.id, number))) lists.insert(list->id);
    std::vector<PathSelector> selectors = make_selectors(paths, ws.table, problems);
    std::vector<bool> used(selectors.size(), false);

    std::vector<OpenedFile> picked;
    for (OpenedFile& file : KX_TRY(opened_in_workspace(tx, ws.item.id))) {
        if (file.user_id != caller.id || (rights && !rights->sees(file.path))) continue;
        bool chosen = lists.contains(file.change_id);
        for (std::size_t i = 0; i < selectors.size(); ++i) {
            if (!selectors[i].matches(file.path) || !rgx.matches(file.path)) continue;
            used[i] = true;
            chosen = true;
        }
        if (chosen && rgx.matches(file.path)) picked.push_back(std::move(file));
    }
    for (std::size_t i = 0; i < selectors.size(); ++i)
        if (!used[i]) problems.push_back(selectors[i].given + " -- not opened in workspace " + ws.item.name + ".");
    return picked;
}

std::string holder_text(const std::string& user, const std::string& workspace) { return user + "@" + workspace; }

Status drop_if_unused(Tx& tx, std::int64_t file_id) {
    auto row = KX_TRY(tx.query_one(
        "SELECT path FROM files WHERE id = ? AND head_rev = 0"
        " AND NOT EXISTS (SELECT 1 FROM opened WHERE file_id = ?)"
        " AND NOT EXISTS (SELECT 1 FROM shelved WHERE file_id = ?)"
        " AND NOT EXISTS (SELECT 1 FROM locks WHERE file_id = ?)"
        " AND NOT EXISTS (SELECT 1 FROM revisions WHERE file_id = ?)"
        " AND NOT EXISTS (SELECT 1 FROM have WHERE file_id = ?)",
        {file_id, file_id, file_id, file_id, file_id, file_id}));
    if (!row) return {};
    KX_CHECK(tx.exec("DELETE FROM files WHERE id = ?", {file_id}));
    return unindex_names(tx, row->text(0));
}

}  // namespace kxs
