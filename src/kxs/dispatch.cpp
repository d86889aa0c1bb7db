#include "kxs/dispatch.h"

#include <array>

#include "kxs/commands/commands.h"

namespace kxs {
namespace {

using kxproto::Code;
namespace c = commands;

const Command table[] = {
    {Code::Login, c::login, false},
    {Code::Logout, c::logout},
    {Code::UnlockLogin, c::unlock_login},
    {Code::Info, c::info},
    // administration
    {Code::UserAdd, c::user_add},
    {Code::UserDelete, c::user_delete},
    {Code::UserEdit, c::user_edit},
    {Code::UserQuery, c::user_query},
    {Code::UserList, c::user_list},
    {Code::GroupAdd, c::group_add},
    {Code::GroupDelete, c::group_delete},
    {Code::GroupEdit, c::group_edit},
    {Code::GroupQuery, c::group_query},
    {Code::GroupList, c::group_list},
    {Code::PrivilegeAdd, c::privilege_add},
    {Code::PrivilegeDeleteById, c::privilege_delete_by_id},
    {Code::PrivilegeEdit, c::privilege_edit},
    {Code::PrivilegeQueryById, c::privilege_query_by_id},
    {Code::PrivilegeList, c::privilege_list},
    {Code::WorkspaceAdd, c::workspace_add},
    {Code::WorkspaceDelete, c::workspace_delete},
    {Code::WorkspaceEdit, c::workspace_edit},
    {Code::WorkspaceQuery, c::workspace_query},
    {Code::WorkspaceList, c::workspace_list},
    // ---- opening and reporting files ----
    {Code::Add, c::add},
    {Code::Edit, c::edit},
    {Code::Delete, c::delete_files},
    {Code::Pending, c::pending},
    {Code::Erase, c::erase},
    {Code::Revert, c::revert},
    {Code::Lock, c::lock},
    {Code::Unlock, c::unlock},
    {Code::Status, c::status},
    // ---- depot transfer ----
    {Code::Sync, c::sync},
    {Code::Submit, c::submit},
    // ---- change lists and queries ----
    {Code::ChangeNew, c::change_new},
    {Code::ChangeEdit, c::change_edit},
    {Code::ChangeDelete, c::change_delete},
    {Code::ChangeList, c::change_list},
    {Code::ChangeListStatus, c::change_list_status},
    {Code::ChangelistQuery, c::changelist_query},
    {Code::PendinglistQuery, c::pendinglist_query},
    {Code::Ls, c::ls},
    {Code::Find, c::find},
    {Code::History, c::history},
    {Code::ShelveAdd, c::shelve_add},
    {Code::ShelveQuery, c::shelve_query},
    {Code::ShelveDelete, c::shelve_delete},
    {Code::ShelveGet, c::shelve_get},
    // ---- end of change lists and queries ----
};

}  // namespace

std::optional<Command> find_command(Code code) {
    for (const Command& command : table)
        if (command.code == code) return command;
    return std::nullopt;
}

}  // namespace kxs
