#include "kxclib/workspace_fetch.h"
#include "kxclib/workspace.h"

namespace kxclib {

using kxlib::Result;
using kxproto::Code;
using kxproto::KxMsg;
using kxproto::MsgKind;

Result<kxlib::WorkspaceItem> fetch_workspace(const Identity& id) {
    kxlib::Connection conn = KX_TRY(kxlib::connect_server(id.port));
    std::string host = KX_TRY(kxlib::host_name());
    kxproto::WorkspaceRequest request = normalized({.header = {id.user, host, id.uid}, .name = id.workspace});
    KxMsg reply = KX_TRY(request_reply(conn, Code::WorkspaceQuery, request));
    std::string detail = KX_TRY(expect(reply, MsgKind::Ok));
    return kxproto::decode_json<kxlib::WorkspaceItem>(detail);
}

}  // namespace kxclib
