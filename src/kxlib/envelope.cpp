#include "kxlib/envelope.h"

#include "kxlib/platform/platform.h"

namespace kxlib {
namespace {

bool is_white_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Length of the UTF-8 sequence starting with this lead byte (1 for anything unexpected).
std::size_t sequence_length(unsigned char lead) {
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

std::uint32_t decode_at(std::string_view s, std::size_t pos, std::size_t len) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
    switch (len) {
        case 2: return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
        case 3: return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
        case 4:
            return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
        default: return byte(0);
    }
}

}  // namespace

std::string normalize_path(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t len = sequence_length(static_cast<unsigned char>(text[begin]));
        if (begin + len > text.size() || !is_white_space(decode_at(text, begin, len))) break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t len = end - start;
        if (sequence_length(static_cast<unsigned char>(text[start])) != len ||
            !is_white_space(decode_at(text, start, len)))
            break;
        end = start;
    }
    std::string out(text.substr(begin, end - begin));
    for (char& c : out)
        if (c == '\\') c = '/';
    return out;
}

Result<std::string> host_name() { return platform::host_name(); }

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
