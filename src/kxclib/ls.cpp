/*
 * Lists paths by sending an Ls request and flattening the reply's (directory, names) pairs into
 * strings. ls_entries connects, sends and reads the listing. ls passes those entries to ls_result,
 * which sizes its output with listed_count and then joins each piece that for_each_listed emits.
 */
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
    // Only "Recv" decides. "Ok", "Info" and other kinds are logged as errors and reading goes on,
    // "Warning" keeps the default warning log, and "Error" fails with its detail.
    std::string detail = KX_TRY(read_reply(conn, {.decisive = kxproto::MsgKind::Recv, .log_target = log_target,
                                                  .ok = OnKind::LogError, .info = OnKind::LogError,
                                                  .other = OnKind::LogError}));
    // The detail must be a JSON array of two-element arrays, each holding a directory string and a
    // list of names.
    return decode_pair_list<std::string, std::vector<std::string>>(detail);
}

}  // namespace

Result<std::vector<LsEntry>> ls_entries(const Identity& id, const LsQuery& query) {
    kxlib::Connection conn = KX_TRY(kxlib::connect_server(id.port));
    kxproto::LsRequest request{.header = KX_TRY(make_header(id)),
                               .workspace = kxlib::normalize_path(id.workspace),
                               .path_list = query.path_list,
                               .ls_dir = query.ls_dir,
                               .recur = query.recur,
                               .indel = query.include_deleted,
                               .rgx = query.rgx};
    KX_CHECK(kxproto::send_request(conn, kxproto::Code::Ls, request));
    return read_listing(conn);
}

Result<std::vector<std::string>> ls(const Identity& id, const LsQuery& query) {
    std::vector<LsEntry> entries = KX_TRY(ls_entries(id, query));
    return ls_result(entries, query.ls_dir, query.recur);
}

std::size_t listed_count(const std::vector<LsEntry>& entries, bool recur) {
    // This matches for_each_listed: with recur only the first entry's names count, so
    // [("a/",["x","y"]),("b/",["z"])] gives 2 rather than 3.
    if (recur) return entries.empty() ? 0 : entries.front().second.size();
    std::size_t count = 0;
    for (const auto& entry : entries) count += entry.second.size();
    return count;
}

std::vector<std::string> ls_result(const std::vector<LsEntry>& entries, bool ls_dir, bool recur) {
    std::vector<std::string> out;
    // Reserving the exact count keeps the vector from reallocating as paths are added.
    out.reserve(listed_count(entries, recur));
    for_each_listed(entries, ls_dir, recur, [&](std::string_view dir, std::string_view name, std::string_view suffix) {
        std::string& text = out.emplace_back();
        // For example, dir "src/", name "lib" and suffix "/" (ls_dir without recur) give
        // "src/lib/".
        text.reserve(dir.size() + name.size() + suffix.size());
        text.append(dir).append(name).append(suffix);
    });
    return out;
}

}  // namespace kxclib
