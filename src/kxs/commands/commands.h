#pragma once
// Every command handler, by family. Each family lives in its own source.
#include "kxs/context.h"

namespace kxs::commands {

// session.cpp
Status login(Context& ctx, std::string_view json);
Status logout(Context& ctx, std::string_view json);
Status unlock_login(Context& ctx, std::string_view json);
Status info(Context& ctx, std::string_view json);

// ---- change lists and queries (change.cpp, ls.cpp, find.cpp, history.cpp, shelve.cpp, shelve_get.cpp) ----
Status change_new(Context& ctx, std::string_view json);
Status change_edit(Context& ctx, std::string_view json);
Status change_delete(Context& ctx, std::string_view json);
Status change_list(Context& ctx, std::string_view json);
Status change_list_status(Context& ctx, std::string_view json);
Status changelist_query(Context& ctx, std::string_view json);
Status pendinglist_query(Context& ctx, std::string_view json);
Status ls(Context& ctx, std::string_view json);
Status find(Context& ctx, std::string_view json);
Status history(Context& ctx, std::string_view json);
// ---- end of change lists and queries ----

}  // namespace kxs::commands
