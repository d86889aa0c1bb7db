/*
 * Turns a reply envelope into wire bytes: its JSON is split into data frames of at most frame_size
 * bytes, followed by an end frame holding the JSON's digest text, and then the JSON's length.
 */
#include "kxs/service/framed_reply.h"

#include <algorithm>
#include <cstdint>

#include "kxlib/digest.h"
#include "kxlib/network.h"

namespace kxs::service {
namespace {

// Ten header bytes: the mark, the end flag (0 or 1), then the size most significant byte first; a
// size of 300 ends in bytes 1 and 44.
void put_header(std::string& out, std::uint8_t is_end, std::uint64_t size) {
    out.push_back(static_cast<char>(kxlib::message_mark));
    out.push_back(static_cast<char>(is_end));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((size >> shift) & 0xff));
}

}  // namespace

std::string framed_reply(kxproto::MsgKind kind, std::string_view detail) {
    const std::string json = kxlib::json::to_json(kxproto::KxMsg{kind, std::string(detail)});
    std::string out;
    for (std::size_t sent = 0; sent < json.size();) {
        const std::size_t n = std::min(kxlib::frame_size, json.size() - sent);
        put_header(out, 0, n);
        out.append(json, sent, n);
        sent += n;
    }
    kxlib::ContentHasher hasher;
    hasher.update(json.data(), json.size());
    const std::string digest = hasher.text();
    put_header(out, 1, digest.size());
    out += digest;
    const std::uint64_t total = json.size();
    // The length comes after the digest and outside the end frame's declared size, so a reader
    // takes that size plus eight bytes.
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((total >> shift) & 0xff));
    return out;
}

}  // namespace kxs::service
