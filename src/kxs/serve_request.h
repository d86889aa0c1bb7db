#pragma once
// One connection, one request: receive it, check the caller's ticket, run the
// command, log one line.
#include "kxs/context.h"
#include "kxs/store/repository.h"

namespace kxs {

void serve_request(const Settings& settings, const ServerInfo& server, Repository& repo, kxlib::Connection& conn);

}  // namespace kxs
