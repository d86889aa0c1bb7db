/*
 * Keeps every command in the one X-macro list KXPROTO_COMMANDS, which each user expands with its
 * own three-argument macro. Here the list becomes the Code enumerators, and in codes.cpp it
 * becomes the name table, so a command's byte, enumerator and name come from one row and cannot
 * drift apart. Adding a command takes one row, and its code byte must not appear in another row,
 * because code_from_byte returns the first row whose byte matches. The codes run from 0x01 to
 * 0x32, leave 0x13 unassigned, and all fit in the single byte that Code is stored in.
 */
#pragma once
// The commands both sides know: one row each, its code (the request's second
// byte) and its name (for dispatch and logs). The server's own table of what
// serves each code is kxs/commands/commands.h.
#include <cstdint>
#include <optional>
#include <string_view>

//  X(enumerator, code, name)
#define KXPROTO_COMMANDS(X) \
    X(Add,                 0x01, "add")                     \
    X(ChangeNew,           0x02, "change_new")              \
    X(ChangeEdit,          0x03, "change_edit")             \
    X(ChangeDelete,        0x04, "change_delete")           \
    X(ChangeList,          0x05, "change_list")             \
    X(ChangeListStatus,    0x06, "change_list_status")      \
    X(ChangelistQuery,     0x07, "changelist_query")        \
    X(Delete,              0x08, "delete")                  \
    X(Edit,                0x09, "edit")                    \
    X(Erase,               0x0A, "erase")                   \
    X(Find,                0x0B, "find")                    \
    X(GroupAdd,            0x0C, "group_add")               \
    X(GroupDelete,         0x0D, "group_delete")            \
    X(GroupEdit,           0x0E, "group_edit")              \
    X(GroupQuery,          0x0F, "group_query")             \
    X(GroupList,           0x10, "group_list")              \
    X(History,             0x11, "history")                 \
    X(Info,                0x12, "info")                    \
    X(Lock,                0x14, "lock")                    \
    X(Login,               0x15, "login")                   \
    X(Logout,              0x16, "logout")                  \
    X(Ls,                  0x17, "ls")                      \
    X(Pending,             0x18, "pending")                 \
    X(PendinglistQuery,    0x19, "pendinglist_query")       \
    X(PrivilegeAdd,        0x1A, "privilege_add")           \
    X(PrivilegeDeleteById, 0x1B, "privilege_delete_by_id")  \
    X(PrivilegeEdit,       0x1C, "privilege_edit")          \
    X(PrivilegeQueryById,  0x1D, "privilege_query_by_id")   \
    X(PrivilegeList,       0x1E, "privilege_list")          \
    X(Revert,              0x1F, "revert")                  \
    X(ShelveAdd,           0x20, "shelve_add")              \
    X(ShelveQuery,         0x21, "shelve_query")            \
    X(ShelveDelete,        0x22, "shelve_delete")           \
    X(ShelveGet,           0x23, "shelve_get")              \
    X(Status,              0x24, "status")                  \
    X(Submit,              0x25, "submit")                  \
    X(Sync,                0x26, "sync")                    \
    X(Unlock,              0x27, "unlock")                  \
    X(UnlockLogin,         0x28, "unlock_login")            \
    X(UserAdd,             0x29, "user_add")                \
    X(UserDelete,          0x2A, "user_delete")             \
    X(UserEdit,            0x2B, "user_edit")               \
    X(UserQuery,           0x2C, "user_query")              \
    X(UserList,            0x2D, "user_list")               \
    X(WorkspaceAdd,        0x2E, "workspace_add")           \
    X(WorkspaceDelete,     0x2F, "workspace_delete")        \
    X(WorkspaceEdit,       0x30, "workspace_edit")          \
    X(WorkspaceQuery,      0x31, "workspace_query")         \
    X(WorkspaceList,       0x32, "workspace_list")

namespace kxproto {

// The underlying type is uint8_t, so a static_cast of a Code gives exactly the request's second
// byte, as send_request_json writes it. Casting a byte back to Code accepts unlisted values such
// as 0x13, while code_from_byte refuses them.
enum class Code : std::uint8_t {
// Each row becomes "enumerator = code,"; for example, X(Sync, 0x26, "sync") gives Sync = 0x26.
#define KXPROTO_CODE_ENUMERATOR(enumerator, code, name) enumerator = code,
    KXPROTO_COMMANDS(KXPROTO_CODE_ENUMERATOR)
#undef KXPROTO_CODE_ENUMERATOR
};

// The command's name ("sync", "user_add", ...); empty for a byte that names no command.
std::string_view code_name(Code code);
// The command a request byte names, if any.
std::optional<Code> code_from_byte(std::uint8_t byte);

}  // namespace kxproto
