#pragma once
// The command table: which handler serves each command code.
#include <optional>

#include "kxproto/codes.h"
#include "kxs/context.h"

namespace kxs {

struct Command {
    kxproto::Code code;
    Handler handler;
    bool needs_ticket = true;  // login alone is served without one
};

std::optional<Command> find_command(kxproto::Code code);

}  // namespace kxs
