#pragma once
// Contents sent as they are produced, for replies too large to build whole
// first and for many small contents sent back to back: frames are gathered
// in one buffer and leave in large writes. The bytes on the wire are those
// send_content and send_file (network.h) send for the same contents, every
// data frame full but the last.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kxlib/digest.h"
#include "kxlib/network.h"

namespace kxlib {

// Framed bytes bound for one connection, written once enough have gathered.
class FrameOut {
public:
    explicit FrameOut(Connection& conn);
    FrameOut(const FrameOut&) = delete;
    FrameOut& operator=(const FrameOut&) = delete;

    std::string& bytes() { return out_; }
    // Writes what has gathered once it is a large write's worth.
    Status spill();
    // Writes everything gathered.
    Status flush();

private:
    Connection& conn_;
    std::string out_;
};

// One content, framed into `out` as its bytes are appended.
class ContentStream {
public:
    explicit ContentStream(FrameOut& out, std::uint8_t mark = message_mark) : out_(out), mark_(mark) {}
    ContentStream(const ContentStream&) = delete;
    ContentStream& operator=(const ContentStream&) = delete;

    Status append(std::string_view bytes);
    // Appends what the source gives until it ends.
    Status append_all(ByteSource& source);
    // Closes the content with its end frame; it leaves with out's next write.
    Status finish();

private:
    // Opens a data frame with room for more bytes, closing a full one first.
    Status frame_with_room();
    void close_frame();

    FrameOut& out_;
    std::uint8_t mark_;
    ContentHasher hasher_;
    std::size_t frame_start_ = 0;  // where the open data frame's header sits in out
    std::size_t frame_used_ = 0;   // payload bytes in the open data frame
    std::uint64_t total_ = 0;
};

// One message content sent as it is produced.
class MessageStream {
public:
    explicit MessageStream(Connection& conn) : out_(conn), content_(out_) {}
    Status append(std::string_view bytes) { return content_.append(bytes); }
    Status finish() {
        KX_CHECK(content_.finish());
        return out_.flush();
    }

private:
    FrameOut out_;
    ContentStream content_;
};

}  // namespace kxlib
