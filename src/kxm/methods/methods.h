#pragma once
// The handler of every KX method: it runs the command with the instance's
// identity and the converted arguments (in catalogue parameter order), and
// shapes the result into Python values. A handler returns a new reference, or
// nullptr with a Python exception set (see raise() in pyvalue.h).
#include <cstdint>
#include <string>

#include "kxclib/identity.h"
#include "kxlib/timefmt.h"
#include "kxm/args.h"
#include "kxm/pyvalue.h"

namespace kxm::methods {

using Handler = PyObject* (*)(kxclib::Identity& id, const Args& args);

#define KX_METHOD(name) PyObject* name(kxclib::Identity& id, const Args& args)

// The "user", "host" and "time" (local time text) of an administered record:
// who made it, from where, and when.
inline void set_origin(DictBuilder& d, const std::string& user, const std::string& host, std::int64_t time) {
    d.set("user", py_str(user));
    d.set("host", py_str(host));
    d.set("time", py_str(kxlib::local_time_text(time)));
}

// session.cpp
KX_METHOD(connect); KX_METHOD(login); KX_METHOD(logout); KX_METHOD(unlock_login); KX_METHOD(info);
// open_files.cpp
KX_METHOD(add); KX_METHOD(edit); KX_METHOD(delete_); KX_METHOD(pending);
// erase.cpp, lock.cpp, status.cpp
KX_METHOD(erase); KX_METHOD(lock); KX_METHOD(unlock); KX_METHOD(status);
// sync.cpp
KX_METHOD(sync);
// submit.cpp, shelve.cpp
KX_METHOD(submit); KX_METHOD(shelve_add); KX_METHOD(shelve_query); KX_METHOD(shelve_delete); KX_METHOD(shelve_get);
// revert.cpp
KX_METHOD(revert);
// change.cpp
KX_METHOD(change_new); KX_METHOD(change_edit); KX_METHOD(change_delete); KX_METHOD(change_list);
KX_METHOD(change_list_status); KX_METHOD(changelist_query); KX_METHOD(pendinglist_query);
// query.cpp (ls, find, history)
KX_METHOD(ls); KX_METHOD(find); KX_METHOD(history);
// user_group.cpp
KX_METHOD(user_add); KX_METHOD(user_delete); KX_METHOD(user_edit); KX_METHOD(user_query); KX_METHOD(user_list);
KX_METHOD(group_add); KX_METHOD(group_delete); KX_METHOD(group_edit); KX_METHOD(group_query); KX_METHOD(group_list);
// privilege_workspace.cpp
KX_METHOD(privilege_add); KX_METHOD(privilege_edit); KX_METHOD(privilege_delete_by_id);
KX_METHOD(privilege_query_by_id); KX_METHOD(privilege_list);
KX_METHOD(workspace_add); KX_METHOD(workspace_delete); KX_METHOD(workspace_edit); KX_METHOD(workspace_query);
KX_METHOD(workspace_list);


}  // namespace kxm::methods
