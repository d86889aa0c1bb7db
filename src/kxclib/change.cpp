/*
 * Client side of the change and pending-list commands: each public function builds one request
 * record, sends it on a fresh connection through single_reply, requires an "Ok" envelope and
 * decodes its detail. change_request supplies the header and the normalised workspace.
 * change_exchange adds the change list and description to that record. change_list fills query
 * filters into the same record instead, while changelist_query and pendinglist_query send their
 * own record types. Most replies are JSON; change_new's detail is plain decimal text read by
 * parse_decimal.
 */
#include "kxclib/change.h"

#include <charconv>

#include "kxclib/pair_json.h"

namespace kxclib {

using kxlib::Result;
using kxproto::ChangeFileInfo;
using kxproto::ChangeInfo;
using kxproto::ChangeRequest;
using kxproto::Code;
using kxproto::PendingFileInfo;

namespace {

// The header and workspace every ChangeRequest starts from; the remaining
// members keep their neutral values until a command fills them.
Result<ChangeRequest> change_request(const Identity& id) {
    return ChangeRequest{.header = KX_TRY(make_header(id)), .workspace = kxlib::normalize_path(id.workspace)};
}

// Any reply kind other than Ok fails with the server's detail as the error text; R is any record
// that single_reply can serialise to JSON.
template <class R> Result<std::string> ok_detail(const Identity& id, Code code, const R& request) {
    kxproto::KxMsg reply = KX_TRY(single_reply(id.port, code, request));
    return expect(reply);
}

Result<std::string> change_exchange(const Identity& id, Code code, const std::vector<std::int64_t>& change_list,
                                    const std::string& desc) {
    ChangeRequest request = KX_TRY(change_request(id));
    request.change_list = change_list;
    request.desc = desc;
    return ok_detail(id, code, request);
}

}  // namespace

Result<std::int64_t> parse_decimal(std::string_view text) {
    auto invalid = [&](std::string_view why) {
        return kxlib::fail("invalid pending list number \"" + std::string(text) + "\": " + std::string(why));
    };
    if (text.empty()) return invalid("cannot parse integer from empty string");
    // The leading "+" is stripped here because from_chars does not take it; a "-" is left in place
    // for from_chars to read. Example: "+42" leaves digits "42" and gives 42, while "+" alone and
    // "+-3" are refused just below.
    std::string_view digits = text.front() == '+' ? text.substr(1) : text;
    // from_chars takes a minus sign itself but no plus; a sign after "+" is no number.
    if (digits.empty() || (text.front() == '+' && digits.front() == '-'))
        return invalid("invalid digit found in string");
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The message is chosen by sign: "-9223372036854775809" is too small and "9223372036854775808"
    // too large for int64.
    if (ec == std::errc::result_out_of_range)
        return invalid(digits.front() == '-' ? "number too small to fit in target type"
                                             : "number too large to fit in target type");
    // The parse must consume every character, so "12x" (parsed up to the x) and " 12" (rejected by
    // from_chars) both fail here.
    if (ec != std::errc() || end != digits.data() + digits.size()) return invalid("invalid digit found in string");
    return value;
}

Result<std::int64_t> change_new(const Identity& id, const std::string& desc) {
    // The request carries an empty change list; the Ok detail is the new number as decimal text.
    std::string detail = KX_TRY(change_exchange(id, Code::ChangeNew, {}, desc));
    return parse_decimal(detail);
}

Result<ChangeEditResult> change_edit(const Identity& id, const std::vector<std::int64_t>& change_list,
                                     const std::string& desc) {
    std::string detail = KX_TRY(change_exchange(id, Code::ChangeEdit, change_list, desc));
    // The extra parentheses keep the comma in the template argument list from splitting the macro
    // argument. The detail decodes as a number list and a text, which become updated_changes and
    // desc.
    auto [updated, text] = KX_TRY((decode_pair<std::vector<std::int64_t>, std::string>(detail)));
    return ChangeEditResult{std::move(updated), std::move(text)};
}

Result<std::vector<std::int64_t>> change_delete(const Identity& id, const std::vector<std::int64_t>& change_list) {
    std::string detail = KX_TRY(change_exchange(id, Code::ChangeDelete, change_list, ""));
    return kxproto::decode_json<std::vector<std::int64_t>>(detail);
}

Result<std::vector<std::int64_t>> change_list(const Identity& id, const ChangeListQuery& query) {
    ChangeRequest request = KX_TRY(change_request(id));
    // Only the filter texts are normalised; status, paging and order are copied from the query
    // unchanged.
    request.status = query.status;
    request.query_user = kxlib::normalize_path(query.query_user);
    request.query_workspace = kxlib::normalize_path(query.query_workspace);
    request.query_host = kxlib::normalize_path(query.query_host);
    request.max_number = query.max_number;
    request.offset = query.offset;
    request.descending = query.descending;
    std::string detail = KX_TRY(ok_detail(id, Code::ChangeList, request));
    return kxproto::decode_json<std::vector<std::int64_t>>(detail);
}

Result<std::vector<ChangeInfo>> change_list_status(const Identity& id,
                                                   const std::vector<std::int64_t>& change_list) {
    std::string detail = KX_TRY(change_exchange(id, Code::ChangeListStatus, change_list, ""));
    return kxproto::decode_json<std::vector<ChangeInfo>>(detail);
}

Result<std::vector<ChangeFileInfo>> changelist_query(const Identity& id,
                                                     const std::vector<std::int64_t>& change_list) {
    kxproto::ChangeQueryRequest request{.header = KX_TRY(make_header(id)), .change_list = change_list};
    std::string detail = KX_TRY(ok_detail(id, Code::ChangelistQuery, request));
    return kxproto::decode_json<std::vector<ChangeFileInfo>>(detail);
}

// pendinglist_query decodes this same detail as PendingFileInfo records.
Result<std::string> pendinglist_query_detail(const Identity& id, const std::vector<std::int64_t>& pending_list) {
    kxproto::PendingQueryRequest request{.header = KX_TRY(make_header(id)), .pending_list = pending_list};
    return ok_detail(id, Code::PendinglistQuery, request);
}

Result<std::vector<PendingFileInfo>> pendinglist_query(const Identity& id,
                                                       const std::vector<std::int64_t>& pending_list) {
    std::string detail = KX_TRY(pendinglist_query_detail(id, pending_list));
    return kxproto::decode_json<std::vector<PendingFileInfo>>(detail);
}

}  // namespace kxclib
