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
#include "kxs/store/changes.h"
#include "kxs/store/revisions.h"

namespace kxs::depot {

// The change a number names when the caller may see it; "change N does not
// exist." otherwise, so that numbers the caller may not see stay unknown.
kxlib::Result<store::ChangeRow> visible_change(store::Tx& tx, const Caller& caller, const Rights& rights,
                                               std::int64_t id);

bool is_admin(const Rights& rights);
kxlib::Result<bool> may_see(store::Tx& tx, const Caller& caller, const Rights& rights, const store::ChangeRow& change);

// Ordered by path: revisions of a submitted change, opened files of a pending list.
kxlib::Result<std::vector<store::ChangeFile>> change_files(store::Tx& tx, const store::ChangeRow& change);

// The number -1 stands for in a request naming the workspace: the caller's
// default pending list there, which must exist.
kxlib::Result<std::int64_t> existing_default_pending(store::Tx& tx, const Caller& caller, std::string_view workspace);

std::string no_such_change(std::int64_t id);

}  // namespace kxs::depot
