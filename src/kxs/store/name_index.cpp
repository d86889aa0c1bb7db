/*
 * Keeps two lookup tables in step with files. path_names holds each folder and file name with its
 * upper-cased form, and file_leaves holds each file's last name with its path. index_names and
 * unindex_names update them one file at a time inside the caller's transaction, and the build
 * functions fill them from every row of files. Inserts use ON CONFLICT DO NOTHING, so recording a
 * name twice is harmless.
 */
#include "kxs/store/name_index.h"

#include "kxlib/name_case.h"

namespace kxs::store {

using kxlib::Result;
using kxlib::Status;
namespace {

// "//a", "//a/b", ... up to the path itself.
std::vector<std::string_view> names_on_the_way(std::string_view path) {
    std::vector<std::string_view> names;
    // The search starts at index 2 to pass over the leading "//". For "//a/b/c.txt" it yields
    // "//a", "//a/b", then the path itself.
    for (std::size_t at = path.find('/', 2); at != std::string_view::npos; at = path.find('/', at + 1))
        names.push_back(path.substr(0, at));
    names.push_back(path);
    return names;
}

// Whether some row of `files` is the name or lies below it.
Result<bool> in_use(Tx& tx, std::string_view name) {
    if (KX_TRY(tx.query_one("SELECT 1 FROM files WHERE path = ?", {std::string(name)}))) return true;
    std::string below = std::string(name) + "/";
    // A range scan: for "//a/b" it looks between "//a/b/" and "//a/b0", since prefix_end turns the
    // final '/' into '0'.
    auto row = KX_TRY(tx.query_one("SELECT 1 FROM files WHERE path >= ? AND path < ? LIMIT 1",
                                   {below, prefix_end(below)}));
    return row.has_value();
}

Status index_spellings(Tx& tx, std::string_view file_path, std::set<std::string, std::less<>>* indexed) {
    for (std::string_view name : names_on_the_way(file_path)) {
        // Only the last name, the file itself, is not a folder. It is always written, while
        // folders already in `indexed` are skipped.
        bool folder = name.size() < file_path.size();
        if (folder && indexed && indexed->contains(name)) continue;
        KX_CHECK(tx.exec("INSERT INTO path_names (path, upcased) VALUES (?, ?) ON CONFLICT (path) DO NOTHING",
                         {std::string(name), kxlib::upcase_name(name)}));
        if (folder && indexed) indexed->emplace(name);
    }
    return {};
}

Status index_last_name(Tx& tx, std::string_view file_path) {
    return tx.exec("INSERT INTO file_leaves (leaf, path) VALUES (?, ?) ON CONFLICT (leaf, path) DO NOTHING",
                   {std::string(last_name(file_path)), std::string(file_path)});
}

}  // namespace

// Without a '/', rfind gives npos and npos + 1 wraps to 0, so the whole path is returned.
std::string_view last_name(std::string_view path) { return path.substr(path.rfind('/') + 1); }

Status index_names(Tx& tx, std::string_view file_path, std::set<std::string, std::less<>>* indexed) {
    KX_CHECK(index_spellings(tx, file_path, indexed));
    return index_last_name(tx, file_path);
}

Status unindex_names(Tx& tx, std::string_view file_path) {
    KX_CHECK(tx.exec("DELETE FROM file_leaves WHERE leaf = ? AND path = ?",
                     {std::string(last_name(file_path)), std::string(file_path)}));
    std::vector<std::string_view> names = names_on_the_way(file_path);
    // From the file up: a folder still holding another file keeps its name and its parents'.
    for (auto name = names.rbegin(); name != names.rend(); ++name) {
        // in_use reads `files`, so the file's own row must already be gone. Otherwise the first
        // check finds it and nothing leaves path_names.
        if (KX_TRY(in_use(tx, *name))) break;
        KX_CHECK(tx.exec("DELETE FROM path_names WHERE path = ?", {std::string(*name)}));
    }
    return {};
}

Result<std::vector<std::string>> other_spellings(Tx& tx, std::string_view name) {
    std::vector<std::string> spellings;
    // The exact spelling is excluded, and results are sorted by path.
    for (const Row& r : KX_TRY(tx.query("SELECT path FROM path_names WHERE upcased = ? AND path <> ? ORDER BY path",
                                        {kxlib::upcase_name(name), std::string(name)})))
        spellings.push_back(r.text(0));
    return spellings;
}

Status build_name_index(Tx& tx) {
    // No `indexed` set is passed here; repeated folders rely on ON CONFLICT DO NOTHING.
    for (const Row& r : KX_TRY(tx.query("SELECT path FROM files"))) KX_CHECK(index_spellings(tx, r.text(0), nullptr));
    return {};
}

Status build_last_name_index(Tx& tx) {
    for (const Row& r : KX_TRY(tx.query("SELECT path FROM files"))) KX_CHECK(index_last_name(tx, r.text(0)));
    return {};
}

}  // namespace kxs::store
