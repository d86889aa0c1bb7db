#include "kxproto/codes.h"

#include <array>
#include <utility>

namespace kxproto {
namespace {

constexpr std::array<std::pair<Code, std::string_view>, 49> names{{
    {Code::Add, "add"}, {Code::ChangeNew, "change_new"}, {Code::ChangeEdit, "change_edit"},
    {Code::ChangeDelete, "change_delete"}, {Code::ChangeList, "change_list"},
    {Code::ChangeListStatus, "change_list_status"}, {Code::ChangelistQuery, "changelist_query"},
    {Code::Delete, "delete"}, {Code::Edit, "edit"}, {Code::Erase, "erase"}, {Code::Find, "find"},
    {Code::GroupAdd, "group_add"}, {Code::GroupDelete, "group_delete"}, {Code::GroupEdit, "group_edit"},
    {Code::GroupQuery, "group_query"}, {Code::GroupList, "group_list"}, {Code::History, "history"},
    {Code::Info, "info"}, {Code::Lock, "lock"}, {Code::Login, "login"}, {Code::Logout, "logout"},
    {Code::Ls, "ls"}, {Code::Pending, "pending"}, {Code::PendinglistQuery, "pendinglist_query"},
    {Code::PrivilegeAdd, "privilege_add"}, {Code::PrivilegeDeleteById, "privilege_delete_by_id"},
    {Code::PrivilegeEdit, "privilege_edit"}, {Code::PrivilegeQueryById, "privilege_query_by_id"},
    {Code::PrivilegeList, "privilege_list"}, {Code::Revert, "revert"}, {Code::ShelveAdd, "shelve_add"},
    {Code::ShelveQuery, "shelve_query"}, {Code::ShelveDelete, "shelve_delete"}, {Code::ShelveGet, "shelve_get"},
    {Code::Status, "status"}, {Code::Submit, "submit"}, {Code::Sync, "sync"}, {Code::Unlock, "unlock"},
    {Code::UnlockLogin, "unlock_login"}, {Code::UserAdd, "user_add"}, {Code::UserDelete, "user_delete"},
    {Code::UserEdit, "user_edit"}, {Code::UserQuery, "user_query"}, {Code::UserList, "user_list"},
    {Code::WorkspaceAdd, "workspace_add"}, {Code::WorkspaceDelete, "workspace_delete"},
    {Code::WorkspaceEdit, "workspace_edit"}, {Code::WorkspaceQuery, "workspace_query"},
    {Code::WorkspaceList, "workspace_list"},
}};

}  // namespace

std::string_view code_name(Code code) {
    for (const auto& [c, name] : names)
        if (c == code) return name;
    return {};
}

std::optional<Code> code_from_byte(std::uint8_t byte) {
    for (const auto& entry : names)
        if (static_cast<std::uint8_t>(entry.first) == byte) return entry.first;
    return std::nullopt;
}

}  // namespace kxproto
