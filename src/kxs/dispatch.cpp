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
};

}  // namespace

std::optional<Command> find_command(Code code) {
    for (const Command& command : table)
        if (command.code == code) return command;
    return std::nullopt;
}

}  // namespace kxs
