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
    // ---- depot transfer ----
    {Code::Sync, c::sync},
    {Code::Submit, c::submit},
};

}  // namespace

std::optional<Command> find_command(Code code) {
    for (const Command& command : table)
        if (command.code == code) return command;
    return std::nullopt;
}

}  // namespace kxs
