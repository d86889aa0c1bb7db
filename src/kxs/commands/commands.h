#pragma once
// Every command handler, by family. Each family lives in its own source.
#include "kxs/context.h"

namespace kxs::commands {

// session.cpp
Status login(Context& ctx, std::string_view json);
Status logout(Context& ctx, std::string_view json);
Status unlock_login(Context& ctx, std::string_view json);
Status info(Context& ctx, std::string_view json);

// administration: user.cpp, group.cpp, privilege.cpp, workspace.cpp
Status user_add(Context& ctx, std::string_view json);
Status user_delete(Context& ctx, std::string_view json);
Status user_edit(Context& ctx, std::string_view json);
Status user_query(Context& ctx, std::string_view json);
Status user_list(Context& ctx, std::string_view json);
Status group_add(Context& ctx, std::string_view json);
Status group_delete(Context& ctx, std::string_view json);
Status group_edit(Context& ctx, std::string_view json);
Status group_query(Context& ctx, std::string_view json);
Status group_list(Context& ctx, std::string_view json);
Status privilege_add(Context& ctx, std::string_view json);
Status privilege_delete_by_id(Context& ctx, std::string_view json);
Status privilege_edit(Context& ctx, std::string_view json);
Status privilege_query_by_id(Context& ctx, std::string_view json);
Status privilege_list(Context& ctx, std::string_view json);
Status workspace_add(Context& ctx, std::string_view json);
Status workspace_delete(Context& ctx, std::string_view json);
Status workspace_edit(Context& ctx, std::string_view json);
Status workspace_query(Context& ctx, std::string_view json);
Status workspace_list(Context& ctx, std::string_view json);
// ---- opening and reporting files ----
// open_files.cpp
Status add(Context& ctx, std::string_view json);
Status edit(Context& ctx, std::string_view json);
Status delete_files(Context& ctx, std::string_view json);
Status pending(Context& ctx, std::string_view json);
// erase.cpp
Status erase(Context& ctx, std::string_view json);
// revert.cpp
Status revert(Context& ctx, std::string_view json);
// lock.cpp
Status lock(Context& ctx, std::string_view json);
Status unlock(Context& ctx, std::string_view json);
// status.cpp
Status status(Context& ctx, std::string_view json);
// ---- depot transfer: sync.cpp, submit.cpp ----
Status sync(Context& ctx, std::string_view json);
Status submit(Context& ctx, std::string_view json);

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
Status shelve_add(Context& ctx, std::string_view json);
Status shelve_query(Context& ctx, std::string_view json);
Status shelve_delete(Context& ctx, std::string_view json);
Status shelve_get(Context& ctx, std::string_view json);
// ---- end of change lists and queries ----

}  // namespace kxs::commands
