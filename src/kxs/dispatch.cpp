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
    // ---- end of change lists and queries ----
};

}  // namespace

std::optional<Command> find_command(Code code) {
    for (const Command& command : table)
        if (command.code == code) return command;
    return std::nullopt;
}

}  // namespace kxs
