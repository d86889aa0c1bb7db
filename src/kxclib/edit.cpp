/*
 * Runs the edit command and holds the open-request helpers that edit and delete share. edit
 * fetches the workspace to build its mapping table, then sends the Edit request through
 * open_exchange. It decodes the EditInfo file list and clears the read-only attribute of each
 * mapped local copy. open_exchange keeps one connection for several envelopes and returns once the
 * Recv one arrives.
 */
#include "kxclib/edit.h"
#include "kxclib/reply_loop.h"

#include "kxclib/local_paths.h"
#include "kxclib/workspace_fetch.h"
#include "kxlib/log.h"
#include "kxlib/mapping.h"
#include "kxlib/platform/platform.h"

namespace kxclib {

using kxlib::Result;
using kxproto::Code;
using kxproto::EditInfo;
using kxproto::OpenRequest;

namespace {

constexpr std::string_view log_target = "kxclib::edit";
namespace platform = kxlib::platform;

// Makes the local copy of every opened file writable, keeping its other attributes.
kxlib::Status make_writable(const EditInfo& info, const kxlib::MappingTable& table) {
    // Every mapped client path is checked before any attribute changes, so one refused path leaves
    // all files as they were.
    for (const std::string& arc : info.arc_file_list) {
        auto client = kxlib::arc_to_client(arc, table);
        if (client.outcome == kxlib::Outcome::Mapped) KX_CHECK(check_client_path(client.path));
    }
    for (const std::string& arc : info.arc_file_list) {
        auto client = kxlib::arc_to_client(arc, table);
        // Archive paths the mapping does not resolve are skipped without a message, while a
        // missing local file only warns.
        if (client.outcome != kxlib::Outcome::Mapped) continue;
        if (!platform::exists(client.path)) {
            kxlib::log::warn(log_target, client.path + " -- local file doesn't exist");
            continue;
        }
        // file_info can still fail after exists succeeded; that error ends the command.
        platform::FileInfo file = KX_TRY(platform::file_info(client.path));
        if (file.read_only) KX_CHECK(platform::set_read_only(client.path, false));
    }
    return {};
}

}  // namespace

Result<OpenRequest> make_open_request(const Identity& id, const std::vector<std::string>& path_list,
                                      const std::string& rgx, std::int64_t pending) {
    return OpenRequest{.header = KX_TRY(make_header(id)),
                       .workspace = kxlib::normalize_path(id.workspace),
                       .pending = pending,
                       .path_list = path_list,
                       .rgx = rgx};
}

Result<std::string> open_exchange(const std::string& port, Code code, const OpenRequest& request,
                                  std::string_view log_target) {
    kxlib::Connection conn = KX_TRY(kxlib::connect_server(port));
    KX_CHECK(kxproto::send_request(conn, code, request));
    return read_reply(conn, {.decisive = kxproto::MsgKind::Recv, .log_target = log_target, .ok = OnKind::LogInfo});
}

Result<EditInfo> edit(const Identity& id, const std::vector<std::string>& path_list, const std::string& rgx,
                      std::int64_t pending) {
    if (kxlib::normalize_path(id.workspace).empty()) return kxlib::fail("workspace is empty");
    if (path_list.empty()) return kxlib::fail("no files to be edit");
    // The workspace is fetched before anything is sent, so a failed fetch opens nothing on the
    // server.
    kxlib::WorkspaceItem workspace = KX_TRY(fetch_workspace(id));
    kxlib::MappingTable table = kxlib::parse_mapping(workspace);

    OpenRequest request = KX_TRY(make_open_request(id, path_list, rgx, pending));
    std::string list = KX_TRY(open_exchange(id.port, Code::Edit, request, log_target));
    EditInfo info = KX_TRY(kxproto::decode_json<EditInfo>(list));
    // The files are already open on the server here; a refused path or attribute failure still
    // returns only the error.
    KX_CHECK(make_writable(info, table));
    return info;
}

}  // namespace kxclib
