/*
 * Defines what crosses a connection: requests and KxMsg replies, plus small records several
 * commands share. send_request turns any KX_RECORD type into JSON and passes it to
 * send_request_json, which prefixes the two lead bytes and hands the result to send_content.
 * recv_msg reads one text and decodes it as a KxMsg.
 */
#pragma once
// Requests (lead byte 3, command code, JSON record) and the reply envelope KxMsg.
#include <cstdint>
#include <string>
#include <string_view>

#include "kxlib/network.h"
#include "kxlib/records.h"

namespace kxlib {

enum class MsgKind {
    Close, Debug, Ok, Error, Info, Warning, Recv, Send, DialogOk, DialogError, DialogInfo, DialogWarning
};
KX_ENUM_NAMES(MsgKind, "Close", "Debug", "Ok", "Error", "Info", "Warning", "Recv", "Send", "DialogOk",
              "DialogError", "DialogInfo", "DialogWarning")

struct KxMsg {
    // A default-constructed KxMsg is a Close with an empty detail.
    MsgKind mf = MsgKind::Close;
    std::string detail;
};
KX_RECORD(KxMsg, mf, detail)

enum class Code : std::uint8_t {
    // The underlying byte goes out unchanged as the request's second byte; no member has the value
    // 0x13.
    Add = 0x01, ChangeNew = 0x02, ChangeEdit = 0x03, ChangeDelete = 0x04, ChangeList = 0x05,
    ChangeListStatus = 0x06, ChangelistQuery = 0x07, Delete = 0x08, Edit = 0x09, Erase = 0x0A, Find = 0x0B,
    GroupAdd = 0x0C, GroupDelete = 0x0D, GroupEdit = 0x0E, GroupQuery = 0x0F, GroupList = 0x10,
    History = 0x11, Info = 0x12, Lock = 0x14, Login = 0x15, Logout = 0x16, Ls = 0x17, Pending = 0x18,
    PendinglistQuery = 0x19, PrivilegeAdd = 0x1A, PrivilegeDeleteById = 0x1B, PrivilegeEdit = 0x1C,
    PrivilegeQueryById = 0x1D, PrivilegeList = 0x1E, Revert = 0x1F, ShelveAdd = 0x20, ShelveQuery = 0x21,
    ShelveDelete = 0x22, ShelveGet = 0x23, Status = 0x24, Submit = 0x25, Sync = 0x26, Unlock = 0x27,
    UnlockLogin = 0x28, UserAdd = 0x29, UserDelete = 0x2A, UserEdit = 0x2B, UserQuery = 0x2C, UserList = 0x2D,
    WorkspaceAdd = 0x2E, WorkspaceDelete = 0x2F, WorkspaceEdit = 0x30, WorkspaceQuery = 0x31,
    WorkspaceList = 0x32,
};

// Trims Unicode white space at both ends, then turns every backslash into "/".
std::string normalize_path(std::string_view text);
// The machine's host name, read anew for every request.
Result<std::string> host_name();

// json must already be the record's text. The frame is json.size() + 2 bytes: for example, Login
// with "{}" sends 3, 0x15, '{', '}'.
Status send_request_json(Connection& conn, Code code, std::string_view json);
template <class R> Status send_request(Connection& conn, Code code, const R& record) {
    return send_request_json(conn, code, json::to_json(record));
}
// Sends the KxMsg JSON alone, without the lead byte and command code that requests carry.
Status send_msg(Connection& conn, MsgKind kind, std::string_view detail);
Result<KxMsg> recv_msg(Connection& conn);

template <class T> Result<T> decode_json(std::string_view text) { return json::decode_json<T>(text); }

// Shared records.
struct HostItem {
    std::int64_t id = 0;
    std::string user, host, workspace;
};
KX_RECORD(HostItem, id, user, host, workspace)

struct IdPath {
    std::int64_t id = 0;
    std::string file;
};
KX_RECORD(IdPath, id, file)

struct IndexPath {
    std::int64_t index = 0;
    std::string path;
};
KX_RECORD(IndexPath, index, path)

}  // namespace kxlib
