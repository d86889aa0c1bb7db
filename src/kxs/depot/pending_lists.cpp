#include "kxs/depot/pending_lists.h"

#include "kxlib/platform/platform.h"

namespace kxs {

using kxlib::Result;

Result<std::int64_t> new_pending_list(Tx& tx, const Caller& caller, std::int64_t workspace_id,
                                      const std::string& workspace_name, const std::string& description) {
    return tx.insert(
        "INSERT INTO changes (status, description, user_id, workspace_id, workspace_name, host, time) "
        "VALUES (0, ?, ?, ?, ?, ?, ?) RETURNING id",
        {description, caller.id, workspace_id, workspace_name, caller.host, kxlib::platform::now_ms()});
}

namespace {

Result<PendingList> check_pending(Tx& tx, const Caller& caller, std::int64_t workspace_id, std::int64_t number) {
    auto row = KX_TRY(tx.query_one("SELECT status, user_id, workspace_id FROM changes WHERE id = ?", {number}));
    std::string name = std::to_string(number);
    if (!row) return kxlib::fail("pending list " + name + " does not exist.");
    if (row->integer(0) != 0) return kxlib::fail("change " + name + " is already submitted.");
    if (row->integer(1) != caller.id || row->integer(2) != workspace_id)
        return kxlib::fail("pending list " + name + " belongs to another user or workspace.");
    return PendingList{number, caller.id, workspace_id};
}

}  // namespace

Result<std::optional<PendingList>> find_pending(Tx& tx, const Caller& caller, std::int64_t workspace_id,
                                                std::int64_t number) {
    if (number == -1) {
        auto row = KX_TRY(tx.query_one("SELECT change_id FROM default_pending WHERE user_id = ? AND workspace_id = ?",
                                       {caller.id, workspace_id}));
        if (!row) return std::optional<PendingList>();
        return std::optional<PendingList>(PendingList{row->integer(0), caller.id, workspace_id});
    }
    return std::optional<PendingList>(KX_TRY(check_pending(tx, caller, workspace_id, number)));
}

Result<PendingList> resolve_pending(Tx& tx, const Caller& caller, std::int64_t workspace_id,
                                    const std::string& workspace_name, std::int64_t number) {
    if (number == -1) {
        auto row = KX_TRY(tx.query_one("SELECT change_id FROM default_pending WHERE user_id = ? AND workspace_id = ?",
                                       {caller.id, workspace_id}));
        if (row) return PendingList{row->integer(0), caller.id, workspace_id};
        std::int64_t id = KX_TRY(new_pending_list(tx, caller, workspace_id, workspace_name, "<default>"));
        KX_CHECK(tx.exec("INSERT INTO default_pending (user_id, workspace_id, change_id) VALUES (?, ?, ?)",
                         {caller.id, workspace_id, id}));
        return PendingList{id, caller.id, workspace_id};
    }
    return check_pending(tx, caller, workspace_id, number);
}

}  // namespace kxs
