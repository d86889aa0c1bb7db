// The server's request decoding and dispatch, fed through an in-memory
// connection: the input is what a client sends on one connection, the request
// and whatever the command's exchange reads after it. Every content of a
// connection ends with its BLAKE3 digest, which a mutation would break, so
// the input is a list of parts that the harness frames itself:
//
//   part  := kind body, parts separated by "\xfe\xfe\xfe\xfe"
//   kind  'M': a message content (the request's is lead byte 3, the command
//              byte and the JSON record); 'F': a file content; any other
//              byte: the body is sent as it is (framing faults, partial frames).
//
// Each run serves the input on a fresh copy of a small repository: an admin,
// a user "dev" with Write on //depot/ and a user "eve" nothing refers to; a
// workspace each for admin and dev; two submitted files, //depot/a.txt opened
// for edit and locked in a numbered pending list, and an empty pending list.
// The admin's and dev's tickets are valid, so the seeds reach every command's
// own code.
// Properties: serving returns (no hang), and whatever was sent, the
// repository checks clean afterwards.
//
//   KX_FUZZ_WRITE_SEEDS=DIR fuzz_server_request   writes the seeds: one valid
//                                                 request per command
//   KX_FUZZ_SHOW_REPLIES=1 fuzz_server_request INPUT...   prints the replies
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "kxclib/add.h"
#include "kxclib/change.h"
#include "kxclib/edit.h"
#include "kxclib/group.h"
#include "kxclib/lock.h"
#include "kxclib/privilege.h"
#include "kxclib/submit.h"
#include "kxclib/user.h"
#include "kxclib/workspace.h"
#include "kxlib/digest.h"
#include "kxlib/network.h"
#include "kxlib/platform/net.h"
#include "kxlib/platform/platform.h"
#include "kxlib/platform/serve.h"
#include "kxproto/add.h"
#include "kxproto/change.h"
#include "kxproto/edit.h"
#include "kxproto/envelope.h"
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
#include "kxs/auth/random.h"
#include "kxs/check.h"
#include "kxs/serve_request.h"
#include "kxs/store/repository.h"

namespace {

namespace fs = std::filesystem;
using kxproto::Code;

// split_parts cuts the input at every occurrence of this text and drops the empty parts it leaves,
// so two separators in a row, or one at either end, add no part.
constexpr std::string_view separator = "\xfe\xfe\xfe\xfe";
// Used by init_repository and user_add while the template is built, and again inside the Login and
// UserEdit seeds, which must match the stored users.
constexpr const char* admin_password = "fuzz-admin-pw";
constexpr const char* dev_password = "fuzz-dev-pw";
// Fixed tickets, stored for the template's users, so that seeds written by one
// process log in with the repository of another.
constexpr const char* admin_ticket = "a11ce0000000000000000000000000000000000000000000000000000000fa11";
// Stored only after user_add, because store_ticket looks up the users row by name and aborts when
// it is missing.
constexpr const char* dev_ticket = "dec0000000000000000000000000000000000000000000000000000000000fa11";

// The one call into the service: serves one request on a connected blocking
// socket, as a worker of `kxs serve` does.
void serve_one(kxs::store::Repository& repo, kxlib::Connection& conn) {
    // Built once, on the first call, and then shared by the setup server thread and by every fuzz
    // run; only the idle timeout and a fixed root are set on top of the defaults.
    static const kxs::Settings settings = [] {
        kxs::Settings s;
        s.root = "/fuzz/root";
        s.idle_timeout = std::chrono::seconds(5);
        return s;
    }();
    static const kxs::ServerInfo info{"127.0.0.1:7000", 0};
    // Opened anew on each call from the repository passed in, so the same function serves the
    // template while it is set up and the fresh work copy during a run; a failure aborts.
    auto depot = kxs::depot::Depot::open(*repo.meta, {});
    FUZZ_REQUIRE(depot.has_value());
    // Returns once the one request and its exchange are handled; the caller decides what to do
    // with the connection afterwards.
    kxs::serve_request(settings, info, repo, **depot, conn);
}

// ---------------------------------------------------------------- the template repository

struct Fixture {
    // Removed as a whole at exit by remove_fixture; every other path of the fixture lies below it.
    fs::path base;      // everything of this process
    fs::path template_root;
    fs::path work_root;  // the copy each run serves
    fs::path client;     // the admin workspace's local root (setup only)
    // These ids come from the setup's own results (submit, change_new and a query of the files
    // table) and are written into the seeds so that their requests refer to real rows.
    std::int64_t submitted_change = 0;
    std::int64_t pending_list = 0;
    std::int64_t empty_list = 0;
    std::int64_t file_a = 0;  // //depot/a.txt, opened for edit in pending_list
};

// A folder of this process, "kxs-fuzz-PID-XXXXXX", on a memory file system
// (the store flushes every commit). A process that crashed leaves its folder
// behind: folders of processes that are gone are removed first.
fs::path fresh_base() {
    // A memory file system is preferred when present; otherwise the system temporary folder is
    // used.
    fs::path parent = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::error_code ignored;
    for (const fs::directory_entry& entry : fs::directory_iterator(parent, ignored)) {
        std::string name = entry.path().filename().string();
        if (!name.starts_with("kxs-fuzz-")) continue;
        // The offset 9 skips "kxs-fuzz-" and strtol stops at the next '-', so
        // "kxs-fuzz-4242-ab12CD" gives 4242; kill with signal 0 only probes, and just ESRCH (no
        // such process) removes the folder, so a name that parses to 0 or a process owned by
        // someone else keeps it.
        long pid = std::strtol(name.c_str() + 9, nullptr, 10);
        if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) fs::remove_all(entry.path(), ignored);
    }
    // mkdtemp replaces the trailing XXXXXX in place, which is why the pattern is a writable
    // std::string; the filled-in text is the new folder's path.
    std::string pattern = (parent / ("kxs-fuzz-" + std::to_string(::getpid()) + "-XXXXXX")).string();
    FUZZ_REQUIRE(::mkdtemp(pattern.data()) != nullptr);
    return pattern;
}

// Inserts a ticket row for an existing user directly in the store, keeping only the SHA-256 hex of
// the ticket, with creation and last use set to now, so that client calls and seeds can present
// the raw ticket.
void store_ticket(kxs::store::Repository& repo, const std::string& user, const char* ticket) {
    auto tx = repo.meta->write();
    FUZZ_REQUIRE(tx.has_value());
    auto id = (*tx)->query_one("SELECT id FROM users WHERE name = ?", {user});
    FUZZ_REQUIRE(id.has_value() && id->has_value());
    std::int64_t now = kxlib::platform::now_ms();
    FUZZ_REQUIRE((*tx)->exec("INSERT INTO tickets (digest, user_id, host, created, last_used) VALUES (?, ?, ?, ?, ?)",
                             {kxs::auth::sha256_hex(ticket), (**id).integer(0), std::string("fuzzhost"), now, now})
                     .has_value());
    FUZZ_REQUIRE((*tx)->commit().has_value());
}

// A kxs on a loopback port while the real client builds the template's state.
class SetupServer {
public:
    // Listening on port 0 lets the system pick a free port; address() then reports the one
    // actually bound, which the client identities use.
    explicit SetupServer(kxs::store::Repository& repo) : repo_(repo) {
        auto address = kxlib::platform::parse_socket_address("127.0.0.1:0");
        FUZZ_REQUIRE(address.has_value());
        auto listening = kxlib::platform::ServerSocket::listen(*address);
        FUZZ_REQUIRE(listening.has_value());
        socket_.emplace(std::move(*listening));
        // Connections are served one after another on this thread, one request each, until accept
        // fails after stop().
        thread_ = std::thread([this] {
            for (;;) {
                auto conn = socket_->accept();
                if (!conn) return;
                serve_one(repo_, *conn);
            }
        });
    }
    // stop() must come before join(); otherwise the thread stays blocked in accept and the join
    // never returns.
    ~SetupServer() {
        socket_->stop();
        thread_.join();
    }
    std::string address() const { return socket_->address(); }

private:
    kxs::store::Repository& repo_;
    // Held in an optional because the socket is only obtained after a checked listen call in the
    // constructor body.
    std::optional<kxlib::platform::ServerSocket> socket_;
    std::thread thread_;
};

// Unwraps a setup result or prints which step failed with its error and aborts, so a fixture that
// cannot be built stops the process at once.
template <class T> T must(kxlib::Result<T> result, const char* what) {
    if (!result) {
        std::fprintf(stderr, "fuzz setup: %s: %s\n", what, result.error().c_str());
        std::abort();
    }
    return std::move(*result);
}

// Creates the parent folders first, so nested paths such as b/c.txt can be written into an empty
// client root.
void write_file(const fs::path& path, std::string_view data) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// The order matters: the admin ticket is stored before any client call presents it, the group
// exists before the privilege and the user that name it, the files are added before they are
// submitted, and a.txt is opened in the pending list before it is locked.
Fixture make_fixture() {
    Fixture f;
    f.base = fresh_base();
    f.template_root = f.base / "template";
    f.work_root = f.base / "work";
    f.client = f.base / "client";
    FUZZ_REQUIRE(kxs::store::init_repository(f.template_root.string(), "admin", admin_password).has_value());
    auto repo = kxs::store::open_repository(f.template_root.string());
    FUZZ_REQUIRE(repo.has_value());
    store_ticket(*repo, "admin", admin_ticket);
    {
        // The server lives only inside this block, so its thread is stopped and joined before the
        // repository is read below.
        SetupServer server(*repo);
        kxclib::Identity admin{server.address(), "admin", "ws", "", admin_ticket};
        must(kxclib::workspace_add(admin, "ws", {f.client.string(), "//depot/-->/", "fuzz workspace", 0}),
             "workspace_add");
        must(kxclib::group_add(admin, "dev_grp", {}), "group_add");
        must(kxclib::privilege_add(admin, {"dev_grp", "Write", "//depot/", "fuzz"}), "privilege_add");
        kxclib::UserFields dev;
        dev.passwd = dev_password;
        dev.groups = "dev_grp";
        must(kxclib::user_add(admin, "dev", dev), "user_add");
        kxclib::UserFields eve;
        eve.passwd = "fuzz-eve-pw";
        must(kxclib::user_add(admin, "eve", eve), "user_add eve");
        store_ticket(*repo, "dev", dev_ticket);
        kxclib::Identity dev_id{server.address(), "dev", "dev_ws", "", dev_ticket};
        must(kxclib::workspace_add(dev_id, "dev_ws", {(f.base / "dev_client").string(), "//depot/-->/", "", 0}),
             "workspace_add dev");

        write_file(f.client / "a.txt", "alpha\n");
        write_file(f.client / "b" / "c.txt", std::string(3000, 'c'));
        must(kxclib::add(admin, {(f.client / "a.txt").string(), (f.client / "b" / "c.txt").string()}, "", -1), "add");
        // The submit result carries the number of the change it created, kept for the seeds that
        // query submitted changes.
        f.submitted_change = must(kxclib::submit(admin, {}, "first", "", -1, false), "submit").change;
        f.pending_list = must(kxclib::change_new(admin, "pending work"), "change_new");
        must(kxclib::edit(admin, {"//depot/a.txt"}, "", f.pending_list), "edit");
        must(kxclib::lock(admin, {"//depot/a.txt"}, {}, ""), "lock");
        f.empty_list = must(kxclib::change_new(admin, "nothing yet"), "change_new");
    }
    // A direct read of the store gives the file id of //depot/a.txt, which submit_exchange needs
    // for its SubmitFileItem.
    auto tx = repo->meta->read();
    FUZZ_REQUIRE(tx.has_value());
    auto row = (*tx)->query_one("SELECT id FROM files WHERE path = '//depot/a.txt'");
    FUZZ_REQUIRE(row.has_value() && row->has_value());
    f.file_a = (**row).integer(0);
    return f;
}

// ---------------------------------------------------------------- one run

std::vector<std::pair<char, std::string_view>> split_parts(std::string_view input) {
    // Each non-empty part gives its first byte as the kind and the rest as the body; "Mab",
    // separator, separator, "Fx" gives ('M', "ab") and ('F', "x"), the empty part between the
    // separators being dropped.
    std::vector<std::pair<char, std::string_view>> parts;
    for (;;) {
        std::size_t end = input.find(separator);
        std::string_view part = input.substr(0, end);
        if (!part.empty()) parts.emplace_back(part.front(), part.substr(1));
        if (end == std::string_view::npos) return parts;
        input.remove_prefix(end + separator.size());
    }
}

// Hands out the view front to back, at most cap bytes per read, and returns 0 on every read once
// it is used up.
class Source : public kxlib::ByteSource {
public:
    explicit Source(std::string_view data) : data_(data) {}
    kxlib::Result<std::size_t> read(char* buf, std::size_t cap) override {
        std::size_t n = std::min(cap, data_.size());
        std::copy_n(data_.data(), n, buf);
        data_.remove_prefix(n);
        return n;
    }

private:
    std::string_view data_;
};

// What the client sends; stops at the first write the server no longer reads.
void send_parts(kxlib::Connection& conn, std::string_view input) {
    // Each part is framed the way its kind asks: a message content, a file content read through
    // Source, or raw bytes written unframed.
    for (auto [kind, body] : split_parts(input)) {
        kxlib::Status sent;
        if (kind == 'M') {
            sent = kxlib::send_content(conn, body);
        } else if (kind == 'F') {
            Source source(body);
            sent = kxlib::send_file(conn, source);
        } else {
            sent = conn.write_all(body.data(), body.size());
        }
        // Once the server stops reading, later parts could not be delivered either, so sending
        // ends at the first failure.
        if (!sent) break;
    }
    ::shutdown(static_cast<int>(conn.fd()), SHUT_WR);
}

// Reads until end of stream or an error so that the server's writes never stall on a full socket
// buffer; the size check comes before the append, so the kept text can pass 4096 by up to one
// buffer (4000 kept plus a 16384-byte read gives 20384), and show trims it.
std::string drain(kxlib::Connection& conn) {
    std::string replies;
    char buf[16384];
    for (;;) {
        ssize_t n = ::recv(static_cast<int>(conn.fd()), buf, sizeof buf, 0);
        if (n <= 0) return replies;
        if (replies.size() < 4096) replies.append(buf, static_cast<std::size_t>(n));
    }
}

void show(std::string_view replies) {
    std::string text;
    // Printable ASCII is shown as it is and every other byte as '.', so binary frame headers stay
    // readable on one line.
    for (unsigned char c : replies.substr(0, 4096)) text += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '.';
    std::fprintf(stderr, "replies: %s\n", text.c_str());
}

// Every run starts from the template, so that a finding replays from its input
// alone; the copy is small (a few hundred KiB, on a memory file system).
void fresh_copy(const Fixture& f) {
    // The old copy is removed first so that the recursive copy starts from an empty destination; a
    // failing copy throws rather than leaving a half copy in silence.
    std::error_code ignored;
    fs::remove_all(f.work_root, ignored);
    fs::copy(f.template_root, f.work_root, fs::copy_options::recursive);
}

// ---------------------------------------------------------------- the seeds

struct Seeds {
    // The fixture gives the ids the requests name; dir receives one file per command.
    const Fixture& f;
    const fs::path dir;

    // Defaults to the admin, whose ticket is valid in the template, so that most seeds pass
    // authentication and reach the command itself.
    kxproto::Header header(const char* user = "admin", const char* ticket = admin_ticket) const {
        return {user, "fuzzhost", ticket};
    }
    static std::string message(std::string_view body) { return "M" + std::string(body); }
    // A request content is the lead byte 3, the command byte and the JSON record, wrapped as an
    // 'M' part.
    static std::string request(Code code, std::string_view json) {
        std::string body = {'\x03', static_cast<char>(code)};
        return message(body + std::string(json));
    }
    // The file is named after the command, so each command gets one seed and a later write for the
    // same code would replace it; extra parts follow the request after separators.
    template <class R> void write(Code code, const R& record, std::vector<std::string> more = {}) const {
        std::string input = request(code, kxlib::json::to_json(record));
        for (const std::string& part : more) input += std::string(separator) + part;
        std::ofstream(dir / std::string(kxproto::code_name(code)), std::ios::binary) << input;
    }

    // The client's half of a submit of //depot/a.txt with new content.
    std::vector<std::string> submit_exchange() const {
        // The digest is the ObjectHasher one of the new content, and the file part carries that
        // content compressed by zstd at level 1.
        const std::string content = "alpha, second revision\n";
        kxlib::ObjectHasher hasher(content.size());
        hasher.update(content.data(), content.size());
        const std::string digest = hasher.text();
        std::string zstd(ZSTD_compressBound(content.size()), '\0');
        std::size_t size = ZSTD_compress(zstd.data(), zstd.size(), content.data(), content.size(), 1);
        FUZZ_REQUIRE(!ZSTD_isError(size));
        zstd.resize(size);
        auto envelope = [](kxproto::MsgKind kind, const std::string& detail) {
            return message(kxlib::json::to_json(kxproto::KxMsg{kind, detail}));
        };
        using kxproto::MsgKind;
        // The parts follow the request in this order: a Send envelope with the digest list, a Send
        // envelope with the file item, the compressed file content and a message of one NUL byte.
        return {envelope(MsgKind::Send, kxlib::json::to_json(std::vector<std::string>{digest})),
                envelope(MsgKind::Send, kxlib::json::to_json(kxproto::SubmitFileItem{f.file_a, digest, 1700000000000})),
                "F" + zstd, message(std::string(1, '\0'))};
    }

    // Each seed is one valid request built from the fixture's ids and users, so a mutation starts
    // from input that the command's own code accepts.
    void write_all() const {
        using namespace kxproto;
        fs::create_directories(dir);
        const std::vector<std::string> a = {"//depot/a.txt"};
        const std::vector<std::int64_t> submitted = {f.submitted_change}, pending = {f.pending_list};
        // The login seed names dev with an empty ticket and dev's password, which reaches the
        // password check rather than the ticket check.
        write(Code::Login, LoginRequest{.header = header("dev", ""), .passwd = dev_password});
        write(Code::Logout, header());
        write(Code::UnlockLogin, UnlockLoginRequest{.header = header(), .name = "dev"});
        write(Code::Info, header());
        write(Code::UserAdd, UserRequest{.header = header(), .username = "carol", .passwd = "carol-pw-1",
                                         .groups = "dev_grp", .email = "carol@example.com"});
        write(Code::UserDelete, UserRequest{.header = header(), .username = "eve"});
        write(Code::UserEdit, UserRequest{.header = header("dev", dev_ticket), .username = "dev",
                                          .fullname = "Dev Eloper", .passwd = dev_password, .new_passwd = "new-dev-pw"});
        write(Code::UserQuery, UserRequest{.header = header(), .username = "dev"});
        write(Code::UserList, UserRequest{.header = header()});
        write(Code::GroupAdd, GroupRequest{.header = header(), .grp_name = "qa_grp", .desc = "qa", .groups = "dev_grp"});
        write(Code::GroupDelete, GroupRequest{.header = header(), .grp_name = "dev_grp"});
        write(Code::GroupEdit, GroupRequest{.header = header(), .grp_name = "dev_grp", .email = "dev@example.com"});
        write(Code::GroupQuery, GroupRequest{.header = header(), .grp_name = "dev_grp"});
        write(Code::GroupList, GroupRequest{.header = header()});
        write(Code::PrivilegeAdd, PrivilegeRequest{.header = header(), .group_name = "dev_grp", .permission = "Read",
                                                   .path = "//other/", .comment = "fuzz"});
        write(Code::PrivilegeDeleteById, PrivilegeRequest{.header = header(), .id = 2});
        write(Code::PrivilegeEdit, PrivilegeRequest{.header = header(), .id = 2, .group_name = "dev_grp",
                                                    .permission = "Edit", .path = "//depot/b/", .comment = "edited"});
        write(Code::PrivilegeQueryById, PrivilegeRequest{.header = header(), .id = 2});
        write(Code::PrivilegeList, PrivilegeRequest{.header = header()});
        write(Code::WorkspaceAdd, WorkspaceRequest{.header = header("dev", dev_ticket), .name = "dev_ws2",
                                                   .root = "/home/dev/ws2", .mapping = "//depot/b/-->/\n-//depot/b/x/-->/x/",
                                                   .desc = "second"});
        write(Code::WorkspaceDelete, WorkspaceRequest{.header = header("dev", dev_ticket), .name = "dev_ws"});
        write(Code::WorkspaceEdit, WorkspaceRequest{.header = header(), .name = "ws", .new_name = "ws_renamed",
                                                    .root = "/fuzz/client2", .mapping = "//depot/-->/", .lock = 1});
        write(Code::WorkspaceQuery, WorkspaceRequest{.header = header(), .name = "ws"});
        write(Code::WorkspaceList, WorkspaceRequest{.header = header(), .max_number = 10, .descending = true});
        write(Code::Add, AddRequest{.header = header(), .workspace = "ws", .arc_file_list = {"//depot/new.txt"}});
        write(Code::Edit, OpenRequest{.header = header(), .workspace = "ws", .path_list = {"//depot/b/..."}});
        write(Code::Delete, OpenRequest{.header = header(), .workspace = "ws", .path_list = {"//depot/b/c.txt"}});
        write(Code::Pending, PendingRequest{.header = header(), .workspace = "ws", .pendinglist = pending,
                                            .path_list = a, .new_pending = f.empty_list});
        write(Code::Erase, EraseRequest{.header = header(), .arc_path_list = {"//depot/b/..."}});
        write(Code::Revert, RevertRequest{.header = header(), .workspace = "ws", .path_list = a});
        write(Code::Lock, LockRequest{.header = header(), .workspace = "ws", .pending_list = pending});
        write(Code::Unlock, UnlockRequest{.header = header(), .workspace = "ws", .force = true, .path_list = a});
        write(Code::Status, StatusRequest{.header = header(), .workspace = "ws", .path_list = {"//depot/..."}});
        write(Code::Sync, SyncRequest{.header = header("dev", dev_ticket), .workspace = "dev_ws",
                                      .path_list = {"//depot/..."}});
        write(Code::Submit, SubmitRequest{.header = header(), .workspace = "ws", .desc = "second",
                                          .pending = f.pending_list},
              submit_exchange());
        write(Code::ChangeNew, ChangeRequest{.header = header(), .workspace = "ws", .desc = "new list"});
        write(Code::ChangeEdit, ChangeRequest{.header = header(), .workspace = "ws", .change_list = pending,
                                              .desc = "edited"});
        write(Code::ChangeDelete, ChangeRequest{.header = header(), .workspace = "ws",
                                                .change_list = {f.empty_list}});
        write(Code::ChangeList, ChangeRequest{.header = header(), .status = 1, .query_user = "admin",
                                              .max_number = 5});
        write(Code::ChangeListStatus, ChangeRequest{.header = header(), .workspace = "ws",
                                                    .change_list = {f.submitted_change, f.pending_list}});
        write(Code::ChangelistQuery, ChangeQueryRequest{.header = header(), .change_list = submitted});
        write(Code::PendinglistQuery, PendingQueryRequest{.header = header(), .pending_list = pending});
        write(Code::Ls, LsRequest{.header = header(), .workspace = "ws", .path_list = {"//depot/"}, .ls_dir = true,
                                  .recur = true});
        write(Code::Find, FindRequest{.header = header(), .name = "c.txt", .path = "//depot/", .rgx = "\\.txt$"});
        write(Code::History, HistoryRequest{.header = header(), .workspace = "ws", .file = "//depot/a.txt"});
        write(Code::ShelveAdd, ShelveRequest{.header = header(), .workspace = "ws", .arc_list = a,
                                             .pending = f.pending_list});
        write(Code::ShelveQuery, ShelveRequest{.header = header(), .workspace = "ws", .pending_list = pending});
        write(Code::ShelveDelete, ShelveRequest{.header = header(), .workspace = "ws", .arc_list = a,
                                                .pending = f.pending_list});
        write(Code::ShelveGet, ShelveRequest{.header = header(), .workspace = "ws", .pending = f.pending_list});
    }
};

// Set once by LLVMFuzzerInitialize and read by every run and by remove_fixture, which is a no-op
// while it is null.
const Fixture* fixture = nullptr;
bool show_replies = false;

void remove_fixture() {
    std::error_code ignored;
    if (fixture) fs::remove_all(fixture->base, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A function-local static keeps the fixture alive until exit, after the atexit handler that
    // removes its folder has been registered.
    static const Fixture made = make_fixture();
    fixture = &made;
    std::atexit(remove_fixture);
    show_replies = std::getenv("KX_FUZZ_SHOW_REPLIES") != nullptr;
    // Writing the seeds ends the process; std::exit still runs remove_fixture, and the fixed
    // tickets let the seeds log in with another process's repository.
    if (const char* dir = std::getenv("KX_FUZZ_WRITE_SEEDS")) {
        Seeds{made, dir}.write_all();
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Inputs over 64 KiB are skipped without running.
    if (size > 64 * 1024) return 0;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // Every run starts from an unchanged copy of the template, so one run's changes never reach
    // the next.
    fresh_copy(*fixture);
    {
        auto repo = kxs::store::open_repository(fixture->work_root.string());
        FUZZ_REQUIRE(repo.has_value());
        auto pair = kxlib::platform::socket_pair();
        FUZZ_REQUIRE(pair.has_value());
        kxlib::Connection client = std::move(pair->first);
        std::string replies;
        // The sender and the reader run beside serve_one on the client end: without the reader the
        // server could block writing replies, and without the sender it would wait for its
        // request.
        std::thread sender([&] { send_parts(client, input); });
        std::thread reader([&] { replies = drain(client); });
        {
            // Moved into this block so that the server end is closed as soon as serve_one returns,
            // which ends the reader's recv and makes the sender's remaining writes fail, so both
            // joins return.
            kxlib::Connection server = std::move(pair->second);
            serve_one(*repo, server);
        }
        sender.join();
        reader.join();
        if (show_replies) show(replies);

        // Runs only after both threads are joined, when nothing touches the repository any more;
        // every problem found is printed before the property aborts on a non-empty list.
        auto report = kxs::check_repository(*repo, false);
        FUZZ_REQUIRE(report.has_value());
        for (const std::string& p : report->problems) std::fprintf(stderr, "check: %s\n", p.c_str());
        FUZZ_REQUIRE(report->problems.empty());
    }
    return 0;
}
