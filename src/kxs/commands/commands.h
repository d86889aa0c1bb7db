#pragma once
// Every command handler, by family. Each family lives in its own source.
#include "kxs/context.h"

namespace kxs::commands {

// session.cpp
kxlib::Status login(Context& ctx, std::string_view json);
kxlib::Status logout(Context& ctx, std::string_view json);
kxlib::Status unlock_login(Context& ctx, std::string_view json);
kxlib::Status info(Context& ctx, std::string_view json);

// administration: user.cpp, group.cpp, privilege.cpp, workspace.cpp
kxlib::Status user_add(Context& ctx, std::string_view json);
kxlib::Status user_delete(Context& ctx, std::string_view json);
kxlib::Status user_edit(Context& ctx, std::string_view json);
kxlib::Status user_query(Context& ctx, std::string_view json);
kxlib::Status user_list(Context& ctx, std::string_view json);
kxlib::Status group_add(Context& ctx, std::string_view json);
kxlib::Status group_delete(Context& ctx, std::string_view json);
kxlib::Status group_edit(Context& ctx, std::string_view json);
kxlib::Status group_query(Context& ctx, std::string_view json);
kxlib::Status group_list(Context& ctx, std::string_view json);
kxlib::Status privilege_add(Context& ctx, std::string_view json);
kxlib::Status privilege_delete_by_id(Context& ctx, std::string_view json);
kxlib::Status privilege_edit(Context& ctx, std::string_view json);
kxlib::Status privilege_query_by_id(Context& ctx, std::string_view json);
kxlib::Status privilege_list(Context& ctx, std::string_view json);
kxlib::Status workspace_add(Context& ctx, std::string_view json);
kxlib::Status workspace_delete(Context& ctx, std::string_view json);
kxlib::Status workspace_edit(Context& ctx, std::string_view json);
kxlib::Status workspace_query(Context& ctx, std::string_view json);
kxlib::Status workspace_list(Context& ctx, std::string_view json);
// ---- opening and reporting files ----
// open_files.cpp
kxlib::Status add(Context& ctx, std::string_view json);
kxlib::Status edit(Context& ctx, std::string_view json);
kxlib::Status delete_files(Context& ctx, std::string_view json);
kxlib::Status pending(Context& ctx, std::string_view json);
// erase.cpp
kxlib::Status erase(Context& ctx, std::string_view json);
// revert.cpp
kxlib::Status revert(Context& ctx, std::string_view json);
// lock.cpp
kxlib::Status lock(Context& ctx, std::string_view json);
kxlib::Status unlock(Context& ctx, std::string_view json);
// status.cpp
kxlib::Status status(Context& ctx, std::string_view json);
// ---- depot transfer: sync.cpp, submit.cpp ----
kxlib::Status sync(Context& ctx, std::string_view json);
kxlib::Status submit(Context& ctx, std::string_view json);

// ---- change lists and queries (change.cpp, ls.cpp, find.cpp, history.cpp, shelve.cpp, shelve_get.cpp) ----
kxlib::Status change_new(Context& ctx, std::string_view json);
kxlib::Status change_edit(Context& ctx, std::string_view json);
kxlib::Status change_delete(Context& ctx, std::string_view json);
kxlib::Status change_list(Context& ctx, std::string_view json);
kxlib::Status change_list_status(Context& ctx, std::string_view json);
kxlib::Status changelist_query(Context& ctx, std::string_view json);
kxlib::Status pendinglist_query(Context& ctx, std::string_view json);
kxlib::Status ls(Context& ctx, std::string_view json);
kxlib::Status find(Context& ctx, std::string_view json);
kxlib::Status history(Context& ctx, std::string_view json);
kxlib::Status shelve_add(Context& ctx, std::string_view json);
kxlib::Status shelve_query(Context& ctx, std::string_view json);
kxlib::Status shelve_delete(Context& ctx, std::string_view json);
kxlib::Status shelve_get(Context& ctx, std::string_view json);
// ---- end of change lists and queries ----

}  // namespace kxs::commands
