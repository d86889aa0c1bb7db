/*
 * Helpers that build statements with runs of "?" parameters, splitting long id lists into batches.
 */
#include "kxs/store/row_record.h"

namespace kxs::store {

using kxlib::Status;

std::string placeholders(std::size_t n) {
    std::string out;
    out.reserve(n * 3);
    for (std::size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
    return out;
}

Status exec_for_ids(Tx& tx, std::string_view sql, const SqlParams& leading, const std::vector<std::int64_t>& ids) {
    constexpr std::string_view mark = "{ids}";
    // The statement is cut at its first "{ids}". For 450 ids it runs three times, with 200, 200
    // and 50 placeholders, each time after the same leading parameters. With no ids, no statement
    // runs.
    const std::size_t at = sql.find(mark);
    for (std::size_t start = 0; start < ids.size(); start += batch_rows) {
        std::size_t end = std::min(ids.size(), start + batch_rows);
        std::string text(sql.substr(0, at));
        text += "(" + placeholders(end - start) + ")";
        text += sql.substr(at + mark.size());
        SqlParams params = leading;
        for (std::size_t i = start; i < end; ++i) params.push_back(ids[i]);
        KX_CHECK(tx.exec(text, params));
    }
    return {};
}

}  // namespace kxs::store
