#pragma once
// Changes and pending lists as the query commands read them, and who may see
// them. A caller sees a change or pending list that is their own, any one when
// they hold Admin on "//", and otherwise one that touches at least one file the
// caller holds Access or more on. Inside a visible change, only the files the
// caller holds Access or more on are listed.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kxs/context.h"
#include "kxs/permissions.h"

namespace kxs {

struct ChangeRow {
    std::int64_t id = 0;
    bool submitted = false;
    std::string description;
    std::int64_t user_id = 0;
    std::string user;  // the owner's name
    std::optional<std::int64_t> workspace_id;
    std::string workspace;
    std::string host;
    std::int64_t time = 0;  // creation; the submit time once submitted
};

// A file a change touches: a revision of a submitted change, or an opened
// file of a pending list.
struct ChangeFile {
    std::string path;
    std::int64_t version = 0;  // the revision made, or the revision the file was opened at
    std::string action;
};

kxlib::Result<std::optional<ChangeRow>> load_change(Tx& tx, std::int64_t id);
// The change a number names when the caller may see it; "change N does not
// exist." otherwise, so that numbers the caller may not see stay unknown.
kxlib::Result<ChangeRow> visible_change(Tx& tx, const Caller& caller, const Rights& rights, std::int64_t id);

bool is_admin(const Rights& rights);
kxlib::Result<bool> may_see(Tx& tx, const Caller& caller, const Rights& rights, const ChangeRow& change);

// Ordered by path: revisions of a submitted change, opened files of a pending list.
kxlib::Result<std::vector<ChangeFile>> change_files(Tx& tx, const ChangeRow& change);
// Archive paths of a pending list's shelf, ordered.
kxlib::Result<std::vector<std::string>> shelved_paths(Tx& tx, std::int64_t change_id);

// The caller's default pending list in the workspace, if it exists.
kxlib::Result<std::optional<std::int64_t>> default_pending_of(Tx& tx, const Caller& caller, std::int64_t workspace_id);
// The number -1 stands for in a request naming the workspace: the caller's
// default pending list there, which must exist.
kxlib::Result<std::int64_t> existing_default_pending(Tx& tx, const Caller& caller, std::string_view workspace);

std::string no_such_change(std::int64_t id);

}  // namespace kxs
