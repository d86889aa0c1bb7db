#include "kxclib/ls.h"
#include "kxclib/reply_loop.h"

#include "kxclib/pair_json.h"
#include "kxlib/log.h"

namespace kxclib {

using kxlib::Result;

namespace {

constexpr std::string_view log_target = "kxclib::ls";

// Reads envelopes until the "Recv" carrying the listing; every other kind but
// "Error" only reaches the log.
Result<std::vector<LsEntry>> read_listing(kxlib::Connection& conn) {
    std::string detail = KX_TRY(read_reply(conn, {.decisive = kxproto::MsgKind::Recv, .log_target = log_target,
                                                  .ok = OnKind::LogError, .info = OnKind::LogError,
                                                  .other = OnKind::LogError}));
    return decode_pair_list<std::string, std::vector<std::string>>(detail);
}

}  // namespace

Result<std::vector<std::string>> ls(const Identity& id, const LsQuery& query) {
    std::vector<LsEntry> entries;
    {
        kxlib::Connection conn = KX_TRY(kxlib::connect_server(id.port));
        kxproto::LsRequest request{.header = KX_TRY(make_header(id)),
                          .workspace = kxlib::normalize_path(id.workspace),
                          .path_list = query.path_list,
                          .ls_dir = query.ls_dir,
                          .recur = query.recur,
                          .indel = query.include_deleted,
                          .rgx = query.rgx};
        KX_CHECK(kxproto::send_request(conn, kxproto::Code::Ls, request));
        entries = KX_TRY(read_listing(conn));
    }
    return ls_result(entries, query.ls_dir, query.recur);
}

std::vector<std::string> ls_result(const std::vector<LsEntry>& entries, bool ls_dir, bool recur) {
    if (recur) return entries.empty() ? std::vector<std::string>{} : entries.front().second;
    std::vector<std::string> out;
    for (const auto& [dir, names] : entries) {
        for (const auto& name : names) {
            std::string text = dir + name;
            if (ls_dir) text += '/';
            out.push_back(std::move(text));
        }
    }
    return out;
}

}  // namespace kxclib
