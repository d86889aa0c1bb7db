/*
 * Finds, checks and creates a caller's pending lists in one workspace. Every function works inside
 * the caller's transaction. A default list created by resolve_pending is recorded with
 * set_default_pending in that same transaction, so it becomes the default only if the transaction
 * commits.
 */
#include "kxs/depot/pending_lists.h"

#include "kxlib/platform/platform.h"
#include "kxs/store/changes.h"

namespace kxs::depot {

using kxlib::Result;

Result<std::int64_t> new_pending_list(store::Tx& tx, const Caller& caller, std::int64_t workspace_id,
                                      const std::string& workspace_name, const std::string& description) {
    store::NewChange list{store::ChangeStatus::Pending, description, caller.id, workspace_id, workspace_name,
                          caller.host, kxlib::platform::now_ms(), std::nullopt};
    return store::add_change(tx, list);
}

namespace {

// The checks run in this order: a missing change fails with NotFound, a submitted one fails next,
// and a list of another user or workspace fails last.
Result<PendingList> check_pending(store::Tx& tx, const Caller& caller, std::int64_t workspace_id, std::int64_t number) {
    auto change = KX_TRY(store::change_of(tx, number));
    std::string name = std::to_string(number);
    if (!change) return kxlib::fail("pending list " + name + " does not exist.", kxlib::ErrorKind::NotFound);
    if (change->status != store::ChangeStatus::Pending) return kxlib::fail("change " + name + " is already submitted.");
    // A change with no workspace compares as workspace 0, so it is refused for every nonzero
    // workspace_id.
    if (change->user_id != caller.id || change->workspace_id.value_or(0) != workspace_id)
        return kxlib::fail("pending list " + name + " belongs to another user or workspace.");
    return PendingList{number, caller.id, workspace_id};
}

}  // namespace

Result<std::optional<PendingList>> find_pending(store::Tx& tx, const Caller& caller, std::int64_t workspace_id,
                                                std::int64_t number) {
    // A default id is taken as it is stored, without the checks check_pending makes on other
    // numbers.
    if (number == -1) {
        auto id = KX_TRY(store::default_pending_of(tx, caller.id, workspace_id));
        // A missing default is no error here; the caller gets an empty optional.
        if (!id) return std::optional<PendingList>();
        return std::optional<PendingList>(PendingList{*id, caller.id, workspace_id});
    }
    return std::optional<PendingList>(KX_TRY(check_pending(tx, caller, workspace_id, number)));
}

Result<PendingList> resolve_pending(store::Tx& tx, const Caller& caller, std::int64_t workspace_id,
                                    const std::string& workspace_name, std::int64_t number) {
    if (number == -1) {
        if (auto id = KX_TRY(store::default_pending_of(tx, caller.id, workspace_id)))
            return PendingList{*id, caller.id, workspace_id};
        // A new default list gets the description "<default>" and is then marked as the default,
        // so the next -1 in this workspace finds it.
        std::int64_t id = KX_TRY(new_pending_list(tx, caller, workspace_id, workspace_name, "<default>"));
        KX_CHECK(store::set_default_pending(tx, caller.id, workspace_id, id));
        return PendingList{id, caller.id, workspace_id};
    }
    return check_pending(tx, caller, workspace_id, number);
}

}  // namespace kxs::depot
