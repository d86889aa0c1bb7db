#include "kxlib/envelope.h"

#include "kxlib/platform/platform.h"
#include "kxlib/text.h"

namespace kxlib {
std::string normalize_path(std::string_view text) {
    std::string out(trim_white_space(text));
    for (char& c : out)
        if (c == '\\') c = '/';
    return out;
}

Result<std::string> host_name() {
    std::string name = KX_TRY(platform::host_name());
    // A name that is not UTF-8 cannot go into a request; it is shown with its
    // broken parts replaced.
    if (first_utf8_fault(name)) return fail(utf8_lossy(name));
    return name;
}

Status send_request_json(Connection& conn, Code code, std::string_view json) {
    std::string bytes;
    bytes.reserve(json.size() + 2);
    bytes.push_back(3);
    bytes.push_back(static_cast<char>(code));
    bytes.append(json);
    return send_content(conn, bytes);
}

Status send_msg(Connection& conn, MsgKind kind, std::string_view detail) {
    return send_content(conn, json::to_json(KxMsg{kind, std::string(detail)}));
}

Result<KxMsg> recv_msg(Connection& conn) {
    std::string text = KX_TRY(recv_text(conn));
    return decode_json<KxMsg>(text);
}

}  // namespace kxlib
