#include "kxs/commands/file_report.h"

namespace kxs::commands {

using kxproto::MsgKind;

Status FileReport::send_warnings(Context& ctx) const {
    for (const std::string& line : lines) KX_CHECK(ctx.reply(MsgKind::Warning, line));
    return {};
}

kxlib::Error FileReport::failure(std::string_view nothing) const {
    if (refusals.empty()) return kxlib::Error(nothing);
    std::string text;
    for (const std::string& r : refusals) {
        if (!text.empty()) text += '\n';
        text += r;
    }
    return text;
}

}  // namespace kxs::commands
