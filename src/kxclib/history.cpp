/*
 * Asks for one file's history. archive_path turns the given name into an archive path, then a
 * History request carrying the paging fields is sent and its Ok detail decoded as HistoryInfo.
 * Only a client path costs the extra workspace fetch.
 */
#include "kxclib/history.h"

#include "kxclib/workspace_fetch.h"
#include "kxlib/platform/path_text.h"

namespace kxclib {

using kxlib::Result;
using kxproto::HistoryInfo;

namespace {

Result<std::string> archive_path(const Identity& id, const std::string& file) {
    if (file.starts_with("//")) return file;
    kxlib::WorkspaceItem workspace = KX_TRY(fetch_workspace(id));
    // Separators are turned into slashes before the mapping is applied. A path that maps nowhere
    // is refused before any History request is sent.
    kxlib::Translation arc =
        kxlib::client_to_arc(kxlib::platform::separators_as_slash(file), kxlib::parse_mapping(workspace));
    if (arc.outcome != kxlib::Outcome::Mapped) return kxlib::fail(file + " -- not in workspace");
    return arc.path;
}

}  // namespace

Result<HistoryInfo> history(const Identity& id, const HistoryQuery& query) {
    std::string file = KX_TRY(archive_path(id, query.file));
    kxproto::HistoryRequest request{.header = KX_TRY(make_header(id)),
                           .workspace = kxlib::normalize_path(id.workspace),
                           .file = kxlib::normalize_path(file),
                           .max_number = query.max_number,
                           .offset = query.offset,
                           .descending = query.descending};
    kxproto::KxMsg reply = KX_TRY(single_reply(id.port, kxproto::Code::History, request));
    std::string detail = KX_TRY(expect(reply));
    return kxproto::decode_json<HistoryInfo>(detail);
}

}  // namespace kxclib
