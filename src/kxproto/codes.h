#pragma once
// The command codes that open every request, and their names for dispatch and logs.
#include <cstdint>
#include <optional>
#include <string_view>

namespace kxproto {

enum class Code : std::uint8_t {
    Add = 0x01, ChangeNew = 0x02, ChangeEdit = 0x03, ChangeDelete = 0x04, ChangeList = 0x05,
    ChangeListStatus = 0x06, ChangelistQuery = 0x07, Delete = 0x08, Edit = 0x09, Erase = 0x0A, Find = 0x0B,
    GroupAdd = 0x0C, GroupDelete = 0x0D, GroupEdit = 0x0E, GroupQuery = 0x0F, GroupList = 0x10,
    History = 0x11, Info = 0x12, Lock = 0x14, Login = 0x15, Logout = 0x16, Ls = 0x17, Pending = 0x18,
    PendinglistQuery = 0x19, PrivilegeAdd = 0x1A, PrivilegeDeleteById = 0x1B, PrivilegeEdit = 0x1C,
    PrivilegeQueryById = 0x1D, PrivilegeList = 0x1E, Revert = 0x1F, ShelveAdd = 0x20, ShelveQuery = 0x21,
    ShelveDelete = 0x22, ShelveGet = 0x23, Status = 0x24, Submit = 0x25, Sync = 0x26, Unlock = 0x27,
    UnlockLogin = 0x28, UserAdd = 0x29, UserDelete = 0x2A, UserEdit = 0x2B, UserQuery = 0x2C, UserList = 0x2D,
    WorkspaceAdd = 0x2E, WorkspaceDelete = 0x2F, WorkspaceEdit = 0x30, WorkspaceQuery = 0x31,
    WorkspaceList = 0x32,
};

// The command's name ("sync", "user_add", ...); empty for a byte that names no command.
std::string_view code_name(Code code);
// The command a request byte names, if any.
std::optional<Code> code_from_byte(std::uint8_t byte);

}  // namespace kxproto
