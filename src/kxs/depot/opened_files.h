#pragma once
// Files open in a workspace, and the picks that revert, lock, unlock and
// pending make among them: by pending list, by path selector, by rgx.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kxs/context.h"
#include "kxs/depot/selection.h"
#include "kxs/depot/workspace_access.h"
#include "kxs/permissions.h"
#include "kxs/store/opened.h"

namespace kxs::depot {

// The selectors of the paths a client sent; a path that does not translate
// adds "<path> -- not mapped in workspace." to `problems`.
std::vector<PathSelector> make_selectors(const std::vector<std::string>& paths, const kxlib::MappingTable& table,
                                         std::vector<std::string>& problems);

// The caller's open files in the workspace that lie in one of the pending lists (-1: the
// caller's default list) or under one of the paths, and match the rgx; in path
// order. A pending list that is not the caller's in this workspace fails the
// pick; a path that picks nothing adds "<path> -- not opened in workspace <ws>."
// With `rights`, files the caller may not see are left out as if not opened.
kxlib::Result<std::vector<store::OpenedFile>> pick_opened(store::Tx& tx, const Caller& caller,
                                                          const BoundWorkspace& ws,
                                                          const std::vector<std::string>& paths,
                                                          const std::vector<std::int64_t>& pending_lists,
                                                          const RgxFilter& rgx, std::vector<std::string>& problems,
                                                          const Rights* rights = nullptr);

// "<user>@<workspace>": who holds an open or a lock.
std::string holder_text(const std::string& user, const std::string& workspace);

}  // namespace kxs::depot
