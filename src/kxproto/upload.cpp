#include "kxproto/upload.h"

namespace kxproto {

namespace {

// Room for a verdict and a little more, so that a longer message is refused
// as a wrong verdict rather than read whole.
constexpr std::size_t verdict_max = 16;

}  // namespace

kxlib::Status send_verdict(kxlib::Connection& conn, Verdict verdict) {
    const char byte = static_cast<char>(verdict);
    return kxlib::send_content(conn, std::string_view(&byte, 1));
}

kxlib::Result<Verdict> recv_verdict(kxlib::Connection& conn) {
    std::string verdict = KX_TRY(kxlib::recv_content(conn, verdict_max));
    if (verdict.size() == 1 && verdict[0] == static_cast<char>(Verdict::Unchanged)) return Verdict::Unchanged;
    if (verdict.size() == 1 && verdict[0] == static_cast<char>(Verdict::Changed)) return Verdict::Changed;
    return kxlib::fail("expected the verdict of the upload.");
}

}  // namespace kxproto
