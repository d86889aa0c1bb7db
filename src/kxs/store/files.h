#pragma once
// The `files` table: one row per archive path ever opened or submitted, with
// its head revision (0 until the first submit), and the names index kept with it.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kxlib/records.h"
#include "kxs/store/meta_store.h"

namespace kxs::store {

struct FileRow {
    std::int64_t id = 0;
    std::string path;
    std::int64_t head_rev = 0;
};
KX_RECORD(FileRow, id, path, head_rev)

// A submitted file, and whether its head revision deletes it.
struct HeadFile {
    std::int64_t id = 0;
    std::string path;
    std::int64_t head_rev = 0;
    bool deleted = false;
};
KX_RECORD(HeadFile, id, path, head_rev, deleted)

kxlib::Result<std::optional<FileRow>> file_at(Tx& tx, std::string_view path);
// Rows whose path begins with the prefix (a folder ending in "/"), in path order.
kxlib::Result<std::vector<FileRow>> files_below(Tx& tx, std::string_view prefix);
// A new row at head revision 0, its names indexed (`indexed`: see
// index_names). Returns its id.
kxlib::Result<std::int64_t> add_file(Tx& tx, std::string_view path,
                                     std::set<std::string, std::less<>>* indexed = nullptr);

// Submitted files whose archive path begins with the prefix, in path order.
kxlib::Result<std::vector<HeadFile>> head_files_below(Tx& tx, std::string_view prefix, bool descending = false);
// One page of a walk through submitted files in path order: the paths after
// `after` in the walk's order (from the start when it is empty), at most
// `limit` of them (all when it is 0).
struct HeadPage {
    std::string after;
    std::int64_t limit = 0;
    bool descending = false;
};
// A page of the submitted files below the prefix (a folder ending in "/").
kxlib::Result<std::vector<HeadFile>> head_files_below(Tx& tx, std::string_view prefix, const HeadPage& page);
// A page of those whose last name also lies in [first, end) (an empty end: no bound).
kxlib::Result<std::vector<HeadFile>> head_files_named(Tx& tx, std::string_view prefix, std::string_view first,
                                                      std::string_view end, const HeadPage& page);
// One submitted file, if the path names one.
kxlib::Result<std::optional<HeadFile>> head_file(Tx& tx, std::string_view path);

// Whether a file that counts for new names lies at the path itself, or below
// the folder it names: in the depot at head, never submitted, or opened.
kxlib::Result<bool> counted_file_at(Tx& tx, std::string_view path);
kxlib::Result<bool> counted_file_below(Tx& tx, std::string_view folder);

// The head revision of each file moves on by one, to the revision a submit
// has just added.
kxlib::Status advance_heads(Tx& tx, const std::vector<std::int64_t>& file_ids);

// Whether a file is open, shelved or locked anywhere.
kxlib::Result<bool> file_in_use(Tx& tx, std::int64_t file_id);
// Removes a file's row and its names; its revisions and have rows must be gone.
kxlib::Status remove_file(Tx& tx, const FileRow& file);
// Removes the row of a file never submitted once nothing refers to it any
// more (its last add was reverted or moved away).
kxlib::Status drop_file_if_unused(Tx& tx, std::int64_t file_id);

}  // namespace kxs::store
