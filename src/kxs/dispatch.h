#pragma once
// Finds what serves a command code: the rows of the command table
// (kxs/commands/commands.h), each running its handler on the request record
// decoded once, after the caller's ticket and level were checked.
#include <string_view>

#include "kxproto/codes.h"
#include "kxproto/shared_records.h"
#include "kxs/context.h"
#include "kxs/permissions.h"

namespace kxs {

enum class Ticket { Needed, NotNeeded };

struct Command {
    kxproto::Code code;
    store::Level needed_level;  // on "//"
    Ticket ticket;
    // Decodes the request record, admits the caller (admit below) and runs the handler.
    kxlib::Status (*serve)(Context& ctx, const Command& command, std::string_view json);
};

// The row of the code; nothing for a code this server does not serve.
const Command* find_command(kxproto::Code code);

// Sets the caller from the request's ticket when the command needs one, and
// checks the level the command needs.
kxlib::Status admit(Context& ctx, const Command& command, const kxproto::Header& header);

}  // namespace kxs
