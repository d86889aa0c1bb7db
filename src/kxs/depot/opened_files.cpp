/*
 * Picks a caller's open files in one workspace for commands that act on them. make_selectors turns
 * client paths into selectors, and pick_opened then scans the workspace's open files once. A file
 * is taken when its pending list was named or some selector matches it, and it must also pass the
 * rgx. Selectors that matched nothing, and paths that did not map, are reported in `problems`
 * rather than failing the pick.
 */
#include "kxs/depot/opened_files.h"

#include <algorithm>
#include <set>

#include "kxs/depot/pending_lists.h"

namespace kxs::depot {

using kxlib::Result;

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

Result<std::vector<store::OpenedFile>> pick_opened(store::Tx& tx, const Caller& caller, const BoundWorkspace& ws,
                                                   const std::vector<std::string>& paths,
                                                   const std::vector<std::int64_t>& pending_lists, const RgxFilter& rgx,
                                                   std::vector<std::string>& problems, const Rights* rights) {
    // A -1 with no default list yet adds no id, so nothing is chosen by list, while any other bad
    // number fails the whole pick through KX_TRY.
    std::set<std::int64_t> lists;
    for (std::int64_t number : pending_lists)
        if (auto list = KX_TRY(find_pending(tx, caller, ws.item.id, number))) lists.insert(list->id);
    std::vector<PathSelector> selectors = make_selectors(paths, ws.table, problems);
    std::vector<bool> used(selectors.size(), false);

    std::vector<store::OpenedFile> picked;
    for (store::OpenedFile& file : KX_TRY(store::opened_in_workspace(tx, ws.item.id))) {
        // Other users' files and files hidden by `rights` are skipped before any selector is
        // marked used, so a path matching only those is reported as not opened.
        if (file.user_id != caller.id || (rights && !rights->sees(file.path))) continue;
        bool chosen = lists.contains(file.change_id);
        for (std::size_t i = 0; i < selectors.size(); ++i) {
            // The rgx is tested here too, so a selector whose only matches fail the rgx counts as
            // unused.
            if (!selectors[i].matches(file.path) || !rgx.matches(file.path)) continue;
            used[i] = true;
            chosen = true;
        }
        // A file chosen only by its pending list must still pass the rgx.
        if (chosen && rgx.matches(file.path)) picked.push_back(std::move(file));
    }
    for (std::size_t i = 0; i < selectors.size(); ++i)
        if (!used[i]) problems.push_back(selectors[i].given + " -- not opened in workspace " + ws.item.name + ".");
    return picked;
}

std::string holder_text(const std::string& user, const std::string& workspace) { return user + "@" + workspace; }

}  // namespace kxs::depot
