#include "kxclib/ls.h"
#include "kxclib/reply_loop.h"

#include "kxclib/pair_json.h"
#include "kxlib/log.h"

namespace kxclib {

using kxlib::Result;
using kxproto::Code;
using kxproto::Header;
using kxproto::LsRequest;
using kxproto::MsgKind;

namespace {

constexpr std::string_view log_target = "kxclib::ls";

// Reads envelopes until the "Recv" carrying the listing; every other kind but
// "Error" only reaches the log.
Result<std::vector<LsEntry>> read_listing(kxlib::Connection& conn) {
    std::string detail = KX_TRY(read_reply(conn, {.decisive = MsgKind::Recv, .log_target = log_target,
                                                  .ok = OnKind::LogError, .info = OnKind::LogError,
                                                  .other = OnKind::LogError}));
    return decode_pair_list<std::string, std::vector<std::string>>(detail);
}

}  // namespace

Result<std::vector<std::string>> ls(const Identity& id, const LsQuery& query) {
    std::vector<LsEntry> entries;
    {
        kxlib::Connection conn = KX_TRY(kxlib::connect_server(id.port));
        Header header = KX_TRY(make_header(id));
        LsRequest request{std::move(header.user),
                          std::move(header.host),
                          std::move(header.uid),
                          kxlib::normalize_path(id.workspace),
                          query.path_list,
                          query.ls_dir,
                          query.recur,
                          query.include_deleted,
                          query.rgx};
        KX_CHECK(kxproto::send_request(conn, Code::Ls, request));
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
