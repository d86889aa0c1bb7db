/*
 * Declares one handler per command by expanding the KXS_COMMANDS table with KXS_DECLARE_HANDLER,
 * so each row yields a function in kxs::commands that takes the shared Context and its request
 * record by value and returns kxlib::Status. The table is an X-macro: any code that includes this
 * header can expand it with its own X and walk the same rows in the same order. Adding a command
 * therefore means one row here plus a handler defined with exactly the declared name and
 * signature. The family comments inside the table only group rows; they play no part in any
 * expansion.
 */
#pragma once
// The server's command table: one row per command. Each row names the
// command's code (kxproto/codes.h gives its byte and name), its handler (in
// the source of its family: session.cpp, user.cpp, open_files.cpp, ...), the
// request record the handler is given (decoded once, by dispatch), the level
// the caller needs on "//" before the handler runs (NoAccess: no level), and
// whether the request must carry a valid ticket.
#include "kxproto/add.h"
#include "kxproto/change.h"
#include "kxproto/edit.h"
#include "kxproto/erase.h"
#include "kxproto/find.h"
#include "kxproto/group.h"
#include "kxproto/history.h"
#include "kxproto/lock.h"
#include "kxproto/ls.h"
#include "kxproto/pending.h"
#include "kxproto/privilege.h"
#include "kxproto/revert.h"
#include "kxproto/session.h"
#include "kxproto/shared_records.h"
#include "kxproto/shelve_paths.h"
#include "kxproto/status.h"
#include "kxproto/submit.h"
#include "kxproto/sync.h"
#include "kxproto/user.h"
#include "kxproto/workspace.h"
#include "kxs/context.h"
#include "kxs/permissions.h"

//  X(code,             handler,                request record,       level on "//", ticket)
#define KXS_COMMANDS(X)                                                                        \
    /* session: session.cpp */                                                                 \
    X(Login,               login,                  LoginRequest,         NoAccess, NotNeeded)  \
    X(Logout,              logout,                 Header,               NoAccess, Needed)     \
    X(UnlockLogin,         unlock_login,           UnlockLoginRequest,   Admin,    Needed)     \
    X(Info,                info,                   Header,               NoAccess, Needed)     \
    /* administration: user.cpp, group.cpp, privilege.cpp, workspace.cpp */                    \
    X(UserAdd,             user_add,               UserRequest,          Admin,    Needed)     \
    X(UserDelete,          user_delete,            UserRequest,          Admin,    Needed)     \
    X(UserEdit,            user_edit,              UserRequest,          NoAccess, Needed)     \
    X(UserQuery,           user_query,             UserRequest,          NoAccess, Needed)     \
    X(UserList,            user_list,              UserRequest,          NoAccess, Needed)     \
    X(GroupAdd,            group_add,              GroupRequest,         Admin,    Needed)     \
    X(GroupDelete,         group_delete,           GroupRequest,         Admin,    Needed)     \
    X(GroupEdit,           group_edit,             GroupRequest,         Admin,    Needed)     \
    X(GroupQuery,          group_query,            GroupRequest,         NoAccess, Needed)     \
    X(GroupList,           group_list,             GroupRequest,         NoAccess, Needed)     \
    X(PrivilegeAdd,        privilege_add,          PrivilegeRequest,     Admin,    Needed)     \
    X(PrivilegeDeleteById, privilege_delete_by_id, PrivilegeRequest,     Admin,    Needed)     \
    X(PrivilegeEdit,       privilege_edit,         PrivilegeRequest,     Admin,    Needed)     \
    X(PrivilegeQueryById,  privilege_query_by_id,  PrivilegeRequest,     Admin,    Needed)     \
    X(PrivilegeList,       privilege_list,         PrivilegeRequest,     Admin,    Needed)     \
    X(WorkspaceAdd,        workspace_add,          WorkspaceRequest,     NoAccess, Needed)     \
    X(WorkspaceDelete,     workspace_delete,       WorkspaceRequest,     NoAccess, Needed)     \
    X(WorkspaceEdit,       workspace_edit,         WorkspaceRequest,     NoAccess, Needed)     \
    X(WorkspaceQuery,      workspace_query,        WorkspaceRequest,     NoAccess, Needed)     \
    X(WorkspaceList,       workspace_list,         WorkspaceRequest,     NoAccess, Needed)     \
    /* opening and reporting files: open_files.cpp, erase.cpp, revert.cpp, lock.cpp, status.cpp */ \
    X(Add,                 add,                    AddRequest,           NoAccess, Needed)     \
    X(Edit,                edit,                   OpenRequest,          NoAccess, Needed)     \
    X(Delete,              delete_files,           OpenRequest,          NoAccess, Needed)     \
    X(Pending,             pending,                PendingRequest,       NoAccess, Needed)     \
    X(Erase,               erase,                  EraseRequest,         NoAccess, Needed)     \
    X(Revert,              revert,                 RevertRequest,        NoAccess, Needed)     \
    X(Lock,                lock,                   LockRequest,          NoAccess, Needed)     \
    X(Unlock,              unlock,                 UnlockRequest,        NoAccess, Needed)     \
    X(Status,              status,                 StatusRequest,        NoAccess, Needed)     \
    /* depot transfer: sync.cpp, submit.cpp */                                                 \
    X(Sync,                sync,                   SyncRequest,          NoAccess, Needed)     \
    X(Submit,              submit,                 SubmitRequest,        NoAccess, Needed)     \
    /* change lists and queries: change.cpp, ls.cpp, find.cpp, history.cpp */                  \
    X(ChangeNew,           change_new,             ChangeRequest,        NoAccess, Needed)     \
    X(ChangeEdit,          change_edit,            ChangeRequest,        NoAccess, Needed)     \
    X(ChangeDelete,        change_delete,          ChangeRequest,        NoAccess, Needed)     \
    X(ChangeList,          change_list,            ChangeRequest,        NoAccess, Needed)     \
    X(ChangeListStatus,    change_list_status,     ChangeRequest,        NoAccess, Needed)     \
    X(ChangelistQuery,     changelist_query,       ChangeQueryRequest,   NoAccess, Needed)     \
    X(PendinglistQuery,    pendinglist_query,      PendingQueryRequest,  NoAccess, Needed)     \
    X(Ls,                  ls,                     LsRequest,            NoAccess, Needed)     \
    X(Find,                find,                   FindRequest,          NoAccess, Needed)     \
    X(History,             history,                HistoryRequest,       NoAccess, Needed)     \
    /* shelving: shelve.cpp, shelve_get.cpp */                                                 \
    X(ShelveAdd,           shelve_add,             ShelveRequest,        NoAccess, Needed)     \
    X(ShelveQuery,         shelve_query,           ShelveRequest,        NoAccess, Needed)     \
    X(ShelveDelete,        shelve_delete,          ShelveRequest,        NoAccess, Needed)     \
    X(ShelveGet,           shelve_get,             ShelveRequest,        NoAccess, Needed)

namespace kxs::commands {

// Every handler: answers on ctx.conn, given its decoded request.
#define KXS_DECLARE_HANDLER(code, handler, Request, level, ticket) \
    kxlib::Status handler(Context& ctx, kxproto::Request req);
// Each row becomes a declaration such as "kxlib::Status login(Context& ctx, kxproto::LoginRequest
// req);". The request column is prefixed with kxproto::, so every record named there, Header
// included, must live in that namespace. The level and ticket columns are dropped here, so their
// names need not resolve in this expansion. The Delete row uses delete_files because delete is a
// C++ keyword and cannot name a function. The #undef that follows frees the macro name for other
// expansions.
KXS_COMMANDS(KXS_DECLARE_HANDLER)
#undef KXS_DECLARE_HANDLER

}  // namespace kxs::commands
