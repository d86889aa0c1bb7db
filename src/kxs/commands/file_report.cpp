/*
 * Implements the out-of-line parts of FileReport: sending its lines to the client as warnings,
 * folding its refusals into one error, and a wrapper that passes pick_opened's problems into a
 * report as refusals.
 */
#include "kxs/commands/file_report.h"

namespace kxs::commands {

using kxlib::Result;
using kxlib::Status;
using kxproto::MsgKind;

Status FileReport::send_warnings(Context& ctx) const {
    // Lines go out in the order they were noted or refused. The loop stops at the first reply that
    // fails, so no later line is sent.
    for (const std::string& line : lines) KX_CHECK(ctx.reply(MsgKind::Warning, line));
    return {};
}

kxlib::Error FileReport::failure(std::string_view nothing) const {
    // With no refusals, the caller's fallback text is the whole error, as with lock's "no files
    // were locked.".
    if (refusals.empty()) return kxlib::Error(nothing);
    std::string text;
    for (const std::string& r : refusals) {
        if (!text.empty()) text += '\n';
        text += r;
    }
    // Two refusals "a" and "b" give "a\nb", with no trailing newline.
    return text;
}

Result<std::vector<store::OpenedFile>> pick_opened_into(store::Tx& tx, const Caller& caller,
                                                        const depot::BoundWorkspace& ws,
                                                        const std::vector<std::string>& paths,
                                                        const std::vector<std::int64_t>& pending_lists,
                                                        const depot::RgxFilter& rgx, FileReport& report,
                                                        const Rights* rights) {
    std::vector<std::string> problems;
    std::vector<store::OpenedFile> files = KX_TRY(depot::pick_opened(tx, caller, ws, paths, pending_lists, rgx,
                                                                     problems, rights));
    // Each problem becomes both a warning line and a refusal, so it can end up in the command's
    // error.
    report.refuse_all(std::move(problems));
    return files;
}

}  // namespace kxs::commands
