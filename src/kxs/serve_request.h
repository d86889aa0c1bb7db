#pragma once
// One connection, one request: check the caller's ticket, run the command,
// log one line. The handler answers on the connection, which is blocking; an
// error that must wait before it is answered (a failed password login) is
// handed back, framed, for the caller to send when its time has come.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "kxs/context.h"
#include "kxs/store/repository.h"

namespace kxs {

struct DeferredReply {
    std::string bytes;  // the framed "Error" envelope; empty when nothing waits
    std::chrono::milliseconds delay{0};
};

// Serves a request that has arrived whole (its content, framing and digest checked).
DeferredReply serve_arrived(const Settings& settings, const ServerInfo& server, store::Repository& repo,
                            depot::Depot& depot,
                            kxlib::Connection& conn, std::string request, std::string_view peer,
                            std::int64_t started_ms);
// Reads the request from the connection itself, then serves it as serve_arrived does.
DeferredReply serve_request(const Settings& settings, const ServerInfo& server, store::Repository& repo,
                            depot::Depot& depot,
                            kxlib::Connection& conn);

}  // namespace kxs
