// Every request opens with the caller's header members, written in place, and
// keeps its own members in the order the server reads them: the bytes below
// are what the client sends.
#include <gtest/gtest.h>

#include "kxproto/add.h"
#include "kxproto/change.h"
#include "kxproto/edit.h"
#include "kxproto/erase.h"
#include "kxproto/find.h"
#include "kxproto/group.h"
#include "kxproto/history.h"
#include "kxproto/lock.h"
#include "kxproto/ls.h"
#include "kxproto/pending.h"
#include "kxproto/privilege.h"
#include "kxproto/revert.h"
#include "kxproto/session.h"
#include "kxproto/shelve_paths.h"
#include "kxproto/status.h"
#include "kxproto/submit.h"
#include "kxproto/sync.h"
#include "kxproto/user.h"
#include "kxproto/workspace.h"

namespace {

// One request type under test, paired with the exact wire text a default request carrying only the
// shared header must produce.
struct Case {
    // Streamed with a failure to name the request type.
    const char* name;
    // Produced by to_json when the cases array is initialised, before any comparison runs.
    std::string written;
    // Compared as plain text, so spacing, member order and member names all have to match byte for
    // byte.
    const char* expected;
};

// Each request is built with a designated initializer setting only header, so every other member
// shows its default. Those defaults are empty text, empty lists, false, null for members such as
// email, -1 for pending, new_pending and id, 500 for max_number, and 0 for offset, status and
// lock.
TEST(RequestRecords, WriteTheHeaderFirstAndTheirMembersInOrder) {
    // One-letter header values make every expected text open the same way: user, host and uid, in
    // that order, ahead of the request's own members.
    const kxproto::Header header{"u", "h", "t"};
    // Several expected texts are split into adjacent raw literals, which the compiler joins; each
    // split falls between members. Member names differ between requests, such as pending_list and
    // pendinglist, or arc_file_list and arc_list, and these texts pin each spelling.
    const Case cases[] = {
        {"AddRequest", kxlib::json::to_json(kxproto::AddRequest{.header = header}),
         R"({"user":"u","host":"h","uid":"t","workspace":"","pending":-1,"arc_file_list":[],"rgx":""})"},
        {"ChangeRequest", kxlib::json::to_json(kxproto::ChangeRequest{.header = header}),
         R"({"user":"u","host":"h","uid":"t","workspace":"","change_list":[],"desc":"","status":0,"query_user":"",)"
         R"("query_workspace":"","query_host":"","max_number":500,"offset":0,"descending":false})"},
        {"ChangeQueryRequest", kxlib::json::to_json(kxproto::ChangeQueryRequest{.header = header}),
         R"({"user":"u","host":"h","uid":"t","change_list":[]})"},
        {"PendingQueryRequest", kxlib::json::to_json(kxproto::PendingQueryRequest{.header = header}),
         R"({"user":"u","host":"h","uid":"t","pending_list":[]})"},
        {"OpenRequest", kxlib::json::to_json(kxproto::OpenRequest{.header = header}),
         R"({"user":"u","host":"h","uid":"t","workspace":"","pending":-1,"path_list":[],"rgx":""})"},
        {"EraseRequest", kxlib::json::to_json(kxproto::EraseRequest{.header = header}),
         R"({"user":"u","host":"h","uid":"t","arc_path_list":[],"rgx":""})"},
        {"FindRequest", kxlib::json::to_json(kxproto::FindRequest{.header = header}),
         R"({"user":"u","host":"h","uid":"t","name":"","path":"","include_deleted":false,"rgx":"",)"
         R"("max_number":500,"descending":false})"},
        {"GroupRequest", kxlib::json::to_json(kxproto::GroupRequest{.header = header}),
         R"({"user":"u","host":"h","uid":"t","grp_name":"","email":null,"desc":null,"groups":null})"},
        {"HistoryRequest", kxlib::json::to_json(kxproto::HistoryRequest{.header = header}),
         R"({"user":"u","host":"h","uid":"t","workspace":"","file":"","max_number":500,"offset":0,)"
         R"("descending":false})"},
        {"LockRequest", kxlib::json::to_json(kxproto::LockRequest{.header = header}),
         R"({"user":"u","host":"h","uid":"t","workspace":"","path_list":[],"pending_list":[],"rgx":""})"},
        {"UnlockRequest", kxlib::json::to_json(kxproto::UnlockRequest{.header = header}),
         R"({"user":"u","host":"h","uid":"t","workspace":"","force":false,"path_list":[],"pending_list":[],)"
         R"("rgx":""})"},
        {"LsRequest", kxlib::json::to_json(kxproto::LsRequest{.header = header}),
         R"({"user":"u","host":"h","uid":"t","workspace":"","path_list":[],"ls_dir":false,"recur":false,)"
         R"("indel":false,"rgx":""})"},
        {"PendingRequest", kxlib::json::to_json(kxproto::PendingRequest{.header = header}),
         R"({"user":"u","host":"h","uid":"t","workspace":"","pendinglist":[],"path_list":[],"new_pending":-1,)"
         R"("rgx":""})"},
        {"PrivilegeRequest", kxlib::json::to_json(kxproto::PrivilegeRequest{.header = header}),
         R"({"user":"u","host":"h","uid":"t","id":-1,"group_name":"","permission":"","path":"","comment":""})"},
        {"RevertRequest", kxlib::json::to_json(kxproto::RevertRequest{.header = header}),
         R"({"user":"u","host":"h","uid":"t","workspace":"","path_list":[],"pending_list":[],"rgx":"",)"
         R"("unchanged":false})"},
        {"LoginRequest", kxlib::json::to_json(kxproto::LoginRequest{.header = header}),
         R"({"user":"u","host":"h","uid":"t","passwd":""})"},
        {"UnlockLoginRequest", kxlib::json::to_json(kxproto::UnlockLoginRequest{.header = header}),
         R"({"user":"u","host":"h","uid":"t","name":""})"},
        {"ShelveRequest", kxlib::json::to_json(kxproto::ShelveRequest{.header = header}),
         R"({"user":"u","host":"h","uid":"t","workspace":"","arc_list":[],"rgx":"","pending":-1,"pending_list":[]})"},
        {"StatusRequest", kxlib::json::to_json(kxproto::StatusRequest{.header = header}),
         R"({"user":"u","host":"h","uid":"t","workspace":"","path_list":[],"rgx":""})"},
        {"SubmitRequest", kxlib::json::to_json(kxproto::SubmitRequest{.header = header}),
         R"({"user":"u","host":"h","uid":"t","workspace":"","path_list":[],"desc":"","rgx":"","pending":-1,)"
         R"("ignore_version":false})"},
        {"SyncRequest", kxlib::json::to_json(kxproto::SyncRequest{.header = header}),
         R"({"user":"u","host":"h","uid":"t","change_list":[],"force":false,"workspace":"","path_list":[],)"
         R"("rgx":""})"},
        {"UserRequest", kxlib::json::to_json(kxproto::UserRequest{.header = header}),
         R"({"user":"u","host":"h","uid":"t","username":"","fullname":null,"passwd":null,"new_passwd":null,)"
         R"("groups":null,"email":null,"desc":null})"},
        {"WorkspaceRequest", kxlib::json::to_json(kxproto::WorkspaceRequest{.header = header}),
         R"({"user":"u","host":"h","uid":"t","name":"","new_name":"","root":"","mapping":"","desc":"","lock":0,)"
         R"("max_number":500,"offset":0,"descending":false})"},
    };
    // EXPECT does not stop at a mismatch, so one run reports every request type whose bytes
    // differ.
    for (const auto& c : cases) EXPECT_EQ(c.written, c.expected) << c.name;
}

}  // namespace
