#pragma once
// The two login stores of the configuration folder: the tickets the server
// issued per (port, user), and the history of successful logins whose first
// entry is the default login.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kxlib/error.h"
#include "kxlib/sqlite.h"

namespace kxlib {

struct TicketRow {
    std::int64_t id = 0;
    std::string port;
    std::string user;
    std::string uid;
};

struct HistoryRow {
    std::int64_t id = 0;
    std::string port;
    std::string user;
    std::string workspace;
    std::int64_t is_default = 0;
};

// An open store; the connection closes with the object.
struct TicketStore {
    sqlite::Database db;
};
struct HistoryStore {
    sqlite::Database db;
};

// Open (creating when absent) login_ticket.db / login_history.db and make
// sure their table exists. New store files are readable by their owner only.
Result<TicketStore> open_ticket_store();
Result<HistoryStore> open_history_store();

// The first ticket row for exactly this port and user; nothing when there is
// none or the query fails.
std::optional<TicketRow> find_ticket(TicketStore& store, std::string_view port, std::string_view user);
// Replaces the uid of the (port, user) rows, or adds a row when there is none.
Status save_ticket(TicketStore& store, std::string_view port, std::string_view user, std::string_view uid);

Result<std::int64_t> count_history(HistoryStore& store);
// The first row marked default; nothing when there is none or the query fails.
std::optional<HistoryRow> find_default_login(HistoryStore& store);
// Adds (port, user, workspace) unless present; the first row added to an
// empty store becomes the default.
Status record_login(HistoryStore& store, std::string_view port, std::string_view user,
                    std::string_view workspace);

}  // namespace kxlib
