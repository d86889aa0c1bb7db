// shelve_add, shelve_query and shelve_delete: copies of opened files kept on
// the server under their pending list, without submitting them.
//
// A shelf holds the files opened in the pending list that the request names;
// other paths of the request are passed over (a client shelving a folder
// names every file in it). A file opened for delete is shelved as a deletion,
// without content. Shelving again replaces a file's shelved copy; reverting
// the opened files leaves the shelf as it is. Contents go through the upload
// phase that submit uses and live in the same verified content store.
#include <algorithm>
#include <set>

#include "kxlib/platform/platform.h"
#include "kxproto/shelve_paths.h"
#include "kxs/commands/commands.h"
#include "kxs/depot/content_cleanup.h"
#include "kxs/depot/change_rows.h"
#include "kxs/depot/opened_files.h"
#include "kxs/depot/pending_lists.h"
#include "kxs/depot/selection.h"
#include "kxs/depot/upload.h"
#include "kxs/depot/workspace_access.h"
#include "kxs/permissions.h"
#include "kxs/request_log.h"
#include "kxs/store/changes.h"
#include "kxs/store/files.h"
#include "kxs/store/opened.h"
#include "kxs/store/shelves.h"

namespace kxs::commands {

using kxlib::Result;
using kxlib::Status;
using kxproto::KxMsg;
using kxproto::MsgKind;

namespace {

using kxproto::ShelveRequest;

// What it takes to shelve a file: the level that opens it.
constexpr store::Level shelve_level = store::Level::Edit;

struct ShelveFile {
    std::int64_t id = 0;
    std::string path;
};

struct ShelvePlan {
    depot::BoundWorkspace ws;
    std::int64_t pending = 0;
    std::vector<ShelveFile> files;     // in path order
    std::vector<std::string> refused;  // opened, but the caller may no longer change them
};

std::vector<depot::PathSelector> arc_selectors(const std::vector<std::string>& arcs) {
    const kxlib::MappingTable no_mapping;
    std::vector<depot::PathSelector> selectors;
    for (const std::string& arc : arcs)
        if (auto s = arc.starts_with("//") ? depot::make_selector(arc, no_mapping) : std::nullopt)
            selectors.push_back(*s);
    return selectors;
}

bool selected(const std::vector<depot::PathSelector>& selectors, const std::string& path) {
    return std::any_of(selectors.begin(), selectors.end(),
                       [&](const depot::PathSelector& s) { return s.matches(path); });
}

// The caller's pending list the request names in its workspace; nothing for
// -1 when the caller has no default list there yet.
Result<std::optional<std::int64_t>> own_pending(store::Tx& tx, const Caller& caller, const depot::BoundWorkspace& ws,
                                                std::int64_t number) {
    auto list = KX_TRY(depot::find_pending(tx, caller, ws.item.id, number));
    if (!list) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(list->id);
}

Result<ShelvePlan> plan_shelve(Context& ctx, const ShelveRequest& req) {
    auto tx = KX_TRY(ctx.meta.read());
    ShelvePlan plan;
    plan.ws = KX_TRY(depot::bind_workspace(*tx, ctx.caller, req.workspace));
    auto pending = KX_TRY(own_pending(*tx, ctx.caller, plan.ws, req.pending));
    std::string name = std::to_string(req.pending);
    if (!pending) return kxlib::fail("no opened files to shelve in pending list " + name + ".");
    plan.pending = *pending;
    name = std::to_string(plan.pending);
    Rights rights = KX_TRY(load_rights(*tx, ctx.caller.id));
    depot::RgxFilter rgx = KX_TRY(depot::RgxFilter::compile(req.rgx));
    std::vector<depot::PathSelector> selectors = arc_selectors(req.arc_list);
    for (store::OpenedFile& f : KX_TRY(store::opened_in_pending(*tx, plan.ws.item.id, plan.pending))) {
        // A file the caller may not see is passed over like a path not opened.
        if (!selected(selectors, f.path) || !rgx.matches(f.path) || !rights.sees(f.path)) continue;
        if (rights.level_on(f.path) < shelve_level) plan.refused.push_back(std::move(f.path));
        else plan.files.push_back({f.file_id, std::move(f.path)});
    }
    return plan;
}

// The announcements and the contents the server lacks, in list order.
Status receive_contents(Context& ctx, depot::UploadSession& session, const std::vector<ShelveFile>& files,
                        const std::vector<std::optional<std::string>>& digests, const std::vector<bool>& present) {
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!digests[i] || present[i]) continue;
        KxMsg msg = KX_TRY(ctx.receive());
        if (msg.mf != MsgKind::Send) return kxlib::fail("expected the announcement of " + files[i].path + ".");
        auto item = KX_TRY(kxproto::decode_json<kxproto::IndexPath>(msg.detail));
        if (item.index != static_cast<std::int64_t>(i) || item.path != files[i].path)
            return kxlib::fail("the announcement of " + files[i].path + " does not match the file list.");
        KX_CHECK(session.receive(*digests[i]));
    }
    return {};
}

// The one transaction of shelve_add. Returns the paths shelved.
Result<std::vector<std::string>> commit_shelf(Context& ctx, depot::UploadSession& session, const ShelvePlan& plan,
                                              const std::vector<std::optional<std::string>>& digests) {
    const std::int64_t now = kxlib::platform::now_ms();
    const std::string name = std::to_string(plan.pending);
    auto tx = KX_TRY(ctx.meta.write());
    auto list = KX_TRY(store::change_of(*tx, plan.pending));
    if (!list || list->status != store::ChangeStatus::Pending)
        return kxlib::fail("pending list " + name + " changed during shelving.");

    std::vector<std::string> shelved;
    std::set<std::string> replaced;
    for (std::size_t i = 0; i < plan.files.size(); ++i) {
        const ShelveFile& f = plan.files[i];
        auto open = KX_TRY(store::opened_file(*tx, plan.ws.item.id, f.id));
        if (!open || open->change_id != plan.pending)
            return kxlib::fail(f.path + " -- no longer opened in pending list " + name + ".");
        store::NewShelved copy{plan.pending, f.id, open->action, std::nullopt, 0, now};
        if (open->action != store::FileAction::Delete) {
            if (!digests[i]) continue;  // the client has no copy to shelve
            copy.digest = *digests[i];
            copy.size = static_cast<std::int64_t>(KX_TRY(depot::digest_declared_size(*digests[i])));
            KX_CHECK(session.record_blobs(*tx, {*digests[i]}));
        }
        auto old = KX_TRY(store::shelved_digest(*tx, plan.pending, f.id));
        if (old && *old) replaced.insert(**old);
        KX_CHECK(store::shelve_file(*tx, copy));
        shelved.push_back(f.path);
    }
    depot::DroppedContents unused = KX_TRY(depot::drop_unreferenced(*tx, ctx.blobs, replaced));
    KX_CHECK(tx->commit());
    session.committed();
    depot::remove_contents(ctx, unused, "shelve");
    return shelved;
}

}  // namespace

Status shelve_add(Context& ctx, ShelveRequest req) {
    ShelvePlan plan = KX_TRY(plan_shelve(ctx, req));
    if (!plan.refused.empty()) KX_CHECK(ctx.reply(MsgKind::Warning, kxlib::json::to_json(plan.refused)));
    if (plan.files.empty())
        return kxlib::fail("no opened files to shelve in pending list " + std::to_string(plan.pending) + ".");
    std::vector<std::string> paths;
    for (const ShelveFile& f : plan.files) paths.push_back(f.path);
    KX_CHECK(ctx.reply(MsgKind::Recv, kxlib::json::to_json(paths)));

    auto digests = KX_TRY(depot::recv_digest_list(ctx));
    if (digests.size() != plan.files.size())
        return kxlib::fail("the digest list names " + std::to_string(digests.size()) + " files, the file list " +
                           std::to_string(plan.files.size()) + ".");
    depot::UploadSession session(ctx);
    std::vector<bool> present = KX_TRY(session.answer_present(digests));
    KX_CHECK(receive_contents(ctx, session, plan.files, digests, present));
    std::vector<std::string> shelved = KX_TRY(commit_shelf(ctx, session, plan, digests));
    return ctx.reply(MsgKind::Recv, kxlib::json::to_json(shelved));
}

// One list of shelved paths per pending list named, those the caller may see.
Status shelve_query(Context& ctx, ShelveRequest req) {
    depot::RgxFilter rgx = KX_TRY(depot::RgxFilter::compile(req.rgx));
    auto tx = KX_TRY(ctx.meta.read());
    Rights rights = KX_TRY(load_rights(*tx, ctx.caller.id));
    std::vector<std::vector<std::string>> lists;
    for (std::int64_t n : req.pending_list) {
        std::int64_t id = n == -1 ? KX_TRY(depot::existing_default_pending(*tx, ctx.caller, req.workspace)) : n;
        store::ChangeRow change = KX_TRY(depot::visible_change(*tx, ctx.caller, rights, id));
        std::vector<std::string> paths = KX_TRY(store::shelved_paths(*tx, change.id));
        std::erase_if(paths, [&](const std::string& p) {
            return !rights.sees(p) || !rgx.matches(p);
        });
        lists.push_back(std::move(paths));
    }
    return ctx.reply(MsgKind::Recv, kxlib::json::to_json(lists));
}

// Removes shelved files of one of the caller's pending lists: those under the
// request's archive paths ("//p/..." for a folder) that match the rgx. No path
// removes nothing. Replies with the paths removed.
Status shelve_delete(Context& ctx, ShelveRequest req) {
    depot::RgxFilter rgx = KX_TRY(depot::RgxFilter::compile(req.rgx));
    std::vector<depot::PathSelector> selectors = arc_selectors(req.arc_list);
    auto tx = KX_TRY(ctx.meta.write());
    depot::BoundWorkspace ws = KX_TRY(depot::bind_workspace(*tx, ctx.caller, req.workspace));
    auto pending = KX_TRY(own_pending(*tx, ctx.caller, ws, req.pending));
    std::vector<std::string> deleted;
    std::set<std::string> digests;
    if (pending) {
        for (store::ShelvedFile& f : KX_TRY(store::shelved_in(*tx, *pending))) {
            if (!selected(selectors, f.path) || !rgx.matches(f.path)) continue;
            KX_CHECK(store::unshelve_file(*tx, *pending, f.file_id));
            if (f.digest) digests.insert(*f.digest);
            KX_CHECK(store::drop_file_if_unused(*tx, f.file_id));
            deleted.push_back(std::move(f.path));
        }
    }
    depot::DroppedContents unused = KX_TRY(depot::drop_unreferenced(*tx, ctx.blobs, digests));
    KX_CHECK(tx->commit());
    depot::remove_contents(ctx, unused, "shelve");
    return ctx.reply(MsgKind::Recv, kxlib::json::to_json(deleted));
}

}  // namespace kxs::commands
