#include "kxclib/history.h"

#include "kxclib/workspace_fetch.h"

namespace kxclib {

using kxlib::Result;
using kxproto::Code;
using kxproto::Header;
using kxproto::HistoryInfo;
using kxproto::HistoryRequest;
using kxproto::KxMsg;

namespace {

Result<std::string> archive_path(const Identity& id, const std::string& file) {
    if (file.starts_with("//")) return file;
    kxlib::WorkspaceItem workspace = KX_TRY(fetch_workspace(id));
    kxlib::Translation arc = kxlib::client_to_arc(file, kxlib::parse_mapping(workspace));
    if (arc.outcome != kxlib::Outcome::Mapped) return kxlib::fail(file + " -- not in workspace");
    return arc.path;
}

}  // namespace

Result<HistoryInfo> history(const Identity& id, const HistoryQuery& query) {
    std::string file = KX_TRY(archive_path(id, query.file));
    Header header = KX_TRY(make_header(id));
    HistoryRequest request{std::move(header.user),
                           std::move(header.host),
                           std::move(header.uid),
                           kxlib::normalize_path(id.workspace),
                           kxlib::normalize_path(file),
                           query.max_number,
                           query.offset,
                           query.descending};
    KxMsg reply = KX_TRY(single_reply(id.port, Code::History, request));
    std::string detail = KX_TRY(expect(reply));
    return kxproto::decode_json<HistoryInfo>(detail);
}

}  // namespace kxclib
