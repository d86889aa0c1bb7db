#include "kxclib/revert.h"
#include "kxclib/reply_loop.h"
#include "kxproto/revert.h"

#include "kxclib/change.h"
#include "kxclib/local_paths.h"
#include "kxclib/pair_json.h"
#include "kxclib/status.h"
#include "kxclib/workspace_fetch.h"
#include "kxlib/digest.h"
#include "kxlib/log.h"
#include "kxlib/platform/platform.h"

namespace kxclib {

using kxlib::Result;
using kxproto::StatusItem;
using kxproto::PendingFiles;
namespace {

constexpr std::string_view log_target = "kxclib::revert";
// The transport's text for a connection the server closed before a whole message.

// A status item whose local copy is still the archived content of a file the
// caller has open for edit.
bool unchanged_edit(const StatusItem& item) {
    if (item.self_edit_op != "edit" || !item.client_file) return false;
    auto info = kxlib::platform::file_info(*item.client_file);
    if (!info || !item.size || *item.size != info->size) return false;
    auto digest = kxlib::object_digest(*item.client_file);
    return digest && item.hash == *digest;
}

// The archive paths, among the files of the pending lists, that are open for
// edit without a local change.
Result<std::vector<std::string>> choose_unchanged(const Identity& id, const std::vector<std::int64_t>& pending_list) {
    std::string detail = KX_TRY(pendinglist_query_detail(id, pending_list));
    std::vector<PendingFiles> pendings = KX_TRY(kxproto::decode_json<std::vector<PendingFiles>>(detail));
    std::vector<std::string> files;
    for (const auto& pending : pendings)
        if (pending.file_list) files.insert(files.end(), pending.file_list->begin(), pending.file_list->end());
    std::vector<StatusItem> items = KX_TRY(status(id, files, ""));
    std::vector<std::string> chosen;
    for (const auto& item : items)
        if (unchanged_edit(item)) chosen.push_back(item.arc_file);
    return chosen;
}

// Reads envelopes until "Ok". When the server ends the exchange by closing the
// connection, the last "Error" it sent is the failure.
Result<std::vector<RevertedFile>> read_reverted(kxlib::Connection& conn) {
    std::string detail = KX_TRY(read_reply(conn, closing_policy(kxproto::MsgKind::Ok, log_target)));
    return decode_pair_list<std::string, std::optional<std::string>>(detail);
}

// Files that were open for edit get their read-only attribute back. A symbolic
// link is no regular file: changing the mode through it would change whatever
// it points at, possibly outside the workspace, so it is left alone.
kxlib::Status restore_read_only(const std::vector<RevertedFile>& reverted, const kxlib::MappingTable& table) {
    for (const auto& [arc, op] : reverted) {
        if (op != "edit") continue;
        kxlib::Translation client = kxlib::arc_to_client(arc, table);
        if (client.outcome == kxlib::Outcome::Mapped) KX_CHECK(check_client_path(client.path));
    }
    for (const auto& [arc, op] : reverted) {
        if (op != "edit") continue;
        kxlib::Translation client = kxlib::arc_to_client(arc, table);
        if (client.outcome != kxlib::Outcome::Mapped) continue;
        auto info = kxlib::platform::link_info(client.path);
        if (!info || info->kind != kxlib::platform::FileKind::File || info->read_only) continue;
        KX_CHECK(kxlib::platform::set_read_only(client.path, true));
    }
    return {};
}

}  // namespace

Result<std::vector<RevertedFile>> revert(const Identity& id, const RevertQuery& query) {
    if (query.path_list.empty() && query.pending_list.empty()) return kxlib::fail("no files to revert");
    kxlib::WorkspaceItem workspace = KX_TRY(fetch_workspace(id));
    kxlib::MappingTable table = kxlib::parse_mapping(workspace);

    std::vector<std::string> path_list = query.path_list;
    std::vector<std::int64_t> pending_list = query.pending_list;
    if (query.unchanged) {
        if (!path_list.empty()) return kxlib::fail("'unchanged' only suppert pending currently");
        path_list = KX_TRY(choose_unchanged(id, pending_list));
        pending_list.clear();
    }

    kxproto::RevertRequest request{.header = KX_TRY(make_header(id)),
                          .workspace = kxlib::normalize_path(id.workspace),
                          .path_list = std::move(path_list),
                          .pending_list = std::move(pending_list),
                          .rgx = query.rgx,
                          .unchanged = query.unchanged};
    std::vector<RevertedFile> reverted;
    {
        kxlib::Connection conn = KX_TRY(kxlib::connect_server(id.port));
        KX_CHECK(kxproto::send_request(conn, kxproto::Code::Revert, request));
        reverted = KX_TRY(read_reverted(conn));
    }
    KX_CHECK(restore_read_only(reverted, table));
    return reverted;
}

}  // namespace kxclib
