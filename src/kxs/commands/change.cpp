// change_new, change_edit, change_delete, change_list, change_list_status,
// changelist_query and pendinglist_query. Who sees which change is decided in
// depot/change_rows.h; a number the caller may not see reads as unknown.
#include <algorithm>

#include "kxproto/change.h"
#include "kxs/commands/commands.h"
#include "kxs/depot/change_rows.h"
#include "kxs/depot/pending_lists.h"
#include "kxs/depot/workspace_access.h"
#include "kxs/store/changes.h"
#include "kxs/store/locks.h"
#include "kxs/store/opened.h"
#include "kxs/store/shelves.h"

namespace kxs::commands {

using kxlib::Result;
using kxlib::Status;
using kxproto::MsgKind;

namespace {

using kxproto::ChangeRequest;

// Turns the request's numbers into change numbers: -1 names the caller's
// default pending list in the request's workspace. With `create`, a missing
// default list is created (as any command that works in it would).
class NumberResolver {
public:
    // Only references are held, so a resolver must not outlive the transaction, caller or
    // workspace text it was given.
    NumberResolver(store::Tx& tx, const Caller& caller, const std::string& workspace)
        : tx_(tx), caller_(caller), workspace_(workspace) {}

    Result<std::int64_t> resolve(std::int64_t number, bool create) {
        // Any number other than -1 passes unchecked; existence and visibility are judged later,
        // e.g. by visible_change.
        if (number != -1) return number;
        // Without create, the default list is only looked up, never made. change_delete relies on
        // this, as does change_list_status, which runs in a read transaction.
        if (!create) return depot::existing_default_pending(tx_, caller_, workspace_);
        depot::BoundWorkspace ws = KX_TRY(depot::bind_workspace(tx_, caller_, workspace_));
        // Binding the workspace checks that the caller may work in it; resolve_pending is then
        // given -1, and the id of the list it returns is used.
        return KX_TRY(depot::resolve_pending(tx_, caller_, ws.item.id, ws.item.name, -1)).id;
    }

    // The distinct numbers, in the order given.
    Result<std::vector<std::int64_t>> resolve_distinct(const std::vector<std::int64_t>& numbers, bool create) {
        std::vector<std::int64_t> out;
        for (std::int64_t n : numbers) {
            std::int64_t id = KX_TRY(resolve(n, create));
            // Repeats are dropped after resolving: [-1, 7], with 7 as the default list, gives [7],
            // so no change is edited or deleted twice.
            if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
        }
        return out;
    }

private:
    store::Tx& tx_;
    const Caller& caller_;
    const std::string& workspace_;
};

kxproto::ChangeInfo change_info(const store::ChangeRow& c) {
    // The second field is 1 for submitted and 0 for pending, the numbers change_list's status
    // uses.
    return {c.id, c.submitted() ? 1 : 0, c.user, c.host, c.workspace, c.description, c.time()};
}

// The change's files the caller may see.
Result<std::vector<store::ChangeFile>> visible_files(store::Tx& tx, const Rights& rights,
                                                     const store::ChangeRow& change) {
    std::vector<store::ChangeFile> files = KX_TRY(depot::change_files(tx, change));
    // Files the rights do not let the caller see are dropped silently, so the list reveals nothing
    // about them.
    std::erase_if(files, [&](const store::ChangeFile& f) { return !rights.sees(f.path); });
    return files;
}

Status check_owner_or_admin(const Caller& caller, const Rights& rights, const store::ChangeRow& change,
                            std::string_view what) {
    // Ownership is decided by user id, not by name; an administrator may alter anyone's change.
    if (change.user_id == caller.id || depot::is_admin(rights)) return {};
    return kxlib::fail(std::string(change.submitted() ? "change " : "pending list ") + std::to_string(change.id) +
                       " belongs to user " + change.user + "; only its owner or an administrator can " +
                       std::string(what) + ".");
}

// The change `id` if the caller may see it and alter it (`what` names the
// action in the refusal).
Result<store::ChangeRow> change_to_alter(store::Tx& tx, const Caller& caller, const Rights& rights, std::int64_t id,
                                         std::string_view what) {
    // visible_change comes first, so a number the caller may not see fails as unknown before any
    // ownership refusal could reveal that it exists.
    store::ChangeRow change = KX_TRY(depot::visible_change(tx, caller, rights, id));
    KX_CHECK(check_owner_or_admin(caller, rights, change, what));
    return change;
}

// A pending list may go only when nothing refers to it any more.
Status check_deletable(store::Tx& tx, const store::ChangeRow& change) {
    std::string name = std::to_string(change.id);
    // Submitted is tested first; for a pending list, each kind of remaining reference gives its
    // own instruction.
    if (change.submitted()) return kxlib::fail("change " + name + " is submitted and cannot be deleted.");
    if (KX_TRY(store::any_opened_in(tx, change.id)))
        return kxlib::fail("pending list " + name +
                           " still holds opened files; revert them or move them to another pending list first.");
    if (KX_TRY(store::any_shelved_in(tx, change.id)))
        return kxlib::fail("pending list " + name + " still holds shelved files; delete them with shelve_delete first.");
    if (KX_TRY(store::any_locks_in(tx, change.id)))
        return kxlib::fail("pending list " + name + " still holds locked files; unlock them first.");
    return {};
}

Status check_window(std::int64_t max_number, std::int64_t offset) {
    if (max_number < 0) return kxlib::fail("max_number must not be negative.");
    if (offset < 0) return kxlib::fail("offset must not be negative.");
    return {};
}

// Answers with one Info per requested change the caller may see: its
// description fields, then what add_files(tx, rights, change, info) puts in.
template <class Info, class AddFiles>
Status reply_with_changes(Context& ctx, const std::vector<std::int64_t>& ids, AddFiles add_files) {
    // One read snapshot serves every id; a single number the caller may not see fails the whole
    // reply.
    auto tx = KX_TRY(ctx.meta.read());
    Rights rights = KX_TRY(load_rights(*tx, ctx.caller.id));
    std::vector<Info> infos;
    for (std::int64_t id : ids) {
        store::ChangeRow c = KX_TRY(depot::visible_change(*tx, ctx.caller, rights, id));
        Info info;
        info.head = {c.id, c.user, c.host, c.workspace, c.description, c.time()};
        KX_CHECK(add_files(*tx, rights, c, info));
        infos.push_back(std::move(info));
    }
    return ctx.reply(MsgKind::Ok, kxlib::json::to_json(infos));
}

}  // namespace

Status change_new(Context& ctx, ChangeRequest req) {
    auto tx = KX_TRY(ctx.meta.write());
    depot::BoundWorkspace ws = KX_TRY(depot::bind_workspace(*tx, ctx.caller, req.workspace));
    std::int64_t id = KX_TRY(depot::new_pending_list(*tx, ctx.caller, ws.item.id, ws.item.name, req.desc));
    KX_CHECK(tx->commit());
    return ctx.reply(MsgKind::Ok, std::to_string(id));
}

Status change_edit(Context& ctx, ChangeRequest req) {
    auto tx = KX_TRY(ctx.meta.write());
    Rights rights = KX_TRY(load_rights(*tx, ctx.caller.id));
    NumberResolver numbers(*tx, ctx.caller, req.workspace);
    // create is true: editing -1 makes the default list when it is missing.
    std::vector<std::int64_t> ids = KX_TRY(numbers.resolve_distinct(req.change_list, true));
    for (std::int64_t id : ids) {
        KX_CHECK(change_to_alter(*tx, ctx.caller, rights, id, "edit its description"));
        // Checks and writes alternate per id; a refusal on a later id returns before commit, so
        // none of the edits is committed.
        KX_CHECK(store::set_description(*tx, id, req.desc));
    }
    KX_CHECK(tx->commit());
    // E.g. ids [7,9] with description "fix" give [[7,9],"fix"].
    std::string detail = "[";  // the pair (numbers updated, description)
    kxlib::json::write_value(detail, ids);
    detail += ',';
    kxlib::json::write_value(detail, req.desc);
    detail += ']';
    return ctx.reply(MsgKind::Ok, detail);
}

Status change_delete(Context& ctx, ChangeRequest req) {
    auto tx = KX_TRY(ctx.meta.write());
    Rights rights = KX_TRY(load_rights(*tx, ctx.caller.id));
    NumberResolver numbers(*tx, ctx.caller, req.workspace);
    // create is false: deleting -1 never creates a default list only to delete it.
    std::vector<std::int64_t> ids = KX_TRY(numbers.resolve_distinct(req.change_list, false));
    for (std::int64_t id : ids) {
        store::ChangeRow change = KX_TRY(change_to_alter(*tx, ctx.caller, rights, id, "delete it"));
        // The ownership check has passed before deletability is judged, so a refusal here tells
        // the owner or an administrator what still refers to the list.
        KX_CHECK(check_deletable(*tx, change));
        KX_CHECK(store::remove_change(*tx, id));
    }
    KX_CHECK(tx->commit());
    return ctx.reply(MsgKind::Ok, kxlib::json::to_json(ids));
}

// status 0 lists pending lists, 1 submitted changes, any other value both.
Status change_list(Context& ctx, ChangeRequest req) {
    KX_CHECK(check_window(req.max_number, req.offset));
    auto tx = KX_TRY(ctx.meta.read());
    Rights rights = KX_TRY(load_rights(*tx, ctx.caller.id));

    store::ChangeFilter filter;
    // Other status values leave filter.status unset, so both kinds are listed.
    if (req.status == 0 || req.status == 1) filter.status = static_cast<store::ChangeStatus>(req.status);
    filter.user = req.query_user;
    filter.workspace = req.query_workspace;
    filter.host = req.query_host;
    filter.descending = req.descending;
    // Administrators see every change, so the store applies limit and offset directly.
    if (depot::is_admin(rights)) {
        filter.limit = req.max_number;
        filter.offset = req.offset;
        return ctx.reply(MsgKind::Ok, kxlib::json::to_json(KX_TRY(store::change_numbers(*tx, filter))));
    }

    // The window counts only changes the caller may see: the numbers are
    // read a page at a time until it is full.
    constexpr std::int64_t page = 256;
    filter.limit = page;
    std::vector<std::int64_t> found;
    std::int64_t skipped = 0;
    // A max_number of 0 returns an empty list without reading any pages.
    while (static_cast<std::int64_t>(found.size()) < req.max_number) {
        std::vector<std::int64_t> ids = KX_TRY(store::change_numbers(*tx, filter));
        for (std::int64_t id : ids) {
            if (static_cast<std::int64_t>(found.size()) >= req.max_number) break;
            auto change = KX_TRY(store::change_of(*tx, id));
            // Numbers whose row is gone or hidden from the caller count toward neither the offset
            // nor the window. E.g. with offset 5 and max_number 10, the first 5 visible numbers
            // are skipped and the next 10 kept, however many hidden ones lie between them.
            if (!change || !KX_TRY(depot::may_see(*tx, ctx.caller, rights, *change))) continue;
            if (skipped < req.offset) {
                ++skipped;
                continue;
            }
            found.push_back(id);
        }
        // A short page means the store has no more numbers, and an empty page is short too.
        // Otherwise the next page starts after the last number read, so pages never overlap.
        if (static_cast<std::int64_t>(ids.size()) < page) break;
        filter.after = ids.back();
    }
    return ctx.reply(MsgKind::Ok, kxlib::json::to_json(found));
}

Status change_list_status(Context& ctx, ChangeRequest req) {
    auto tx = KX_TRY(ctx.meta.read());
    Rights rights = KX_TRY(load_rights(*tx, ctx.caller.id));
    NumberResolver numbers(*tx, ctx.caller, req.workspace);
    std::vector<kxproto::ChangeInfo> infos;
    for (std::int64_t n : req.change_list) {
        // Numbers are not deduplicated here, so a repeat is answered twice; any number the caller
        // may not see fails the whole reply.
        std::int64_t id = KX_TRY(numbers.resolve(n, false));
        infos.push_back(change_info(KX_TRY(depot::visible_change(*tx, ctx.caller, rights, id))));
    }
    return ctx.reply(MsgKind::Ok, kxlib::json::to_json(infos));
}

Status changelist_query(Context& ctx, kxproto::ChangeQueryRequest req) {
    auto add_files = [](store::Tx& tx, const Rights& rights, const store::ChangeRow& c,
                        kxproto::ChangeFileInfo& info) -> Status {
        for (store::ChangeFile& f : KX_TRY(visible_files(tx, rights, c)))
            info.change_file_list.push_back({std::move(f.path), f.version, std::string(store::action_name(f.action))});
        return {};
    };
    return reply_with_changes<kxproto::ChangeFileInfo>(ctx, req.change_list, add_files);
}

Status pendinglist_query(Context& ctx, kxproto::PendingQueryRequest req) {
    auto add_files = [](store::Tx& tx, const Rights& rights, const store::ChangeRow& c,
                        kxproto::PendingFileInfo& info) -> Status {
        // A submitted change fails the whole query; it is not just left out.
        if (c.submitted())
            return kxlib::fail("change " + std::to_string(c.id) + " is submitted; it is not a pending list.");
        for (store::ChangeFile& f : KX_TRY(visible_files(tx, rights, c))) info.file_list.push_back(std::move(f.path));
        return {};
    };
    return reply_with_changes<kxproto::PendingFileInfo>(ctx, req.pending_list, add_files);
}

}  // namespace kxs::commands
