#pragma once
// One TCP connection to the server and the checked content framing on it:
// data frames of at most 8192 bytes closed by an end frame carrying the
// content's BLAKE3 digest text and its length. File contents travel as zstd
// streams and never sit whole in memory.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kxlib/connection_limits.h"
#include "kxlib/error.h"
#include "kxlib/platform/socket.h"

namespace kxlib {

using Connection = platform::Socket;

inline constexpr std::uint8_t message_mark = 0;
inline constexpr std::uint8_t file_mark = 1;
inline constexpr std::size_t frame_size = 8192;
// The largest message content taken in. Replies are held and decoded whole:
// a status of 100,000 files is a message of about 65 MB, and this leaves room
// for sixteen times that while bounding what one reply can make the client hold.
inline constexpr std::size_t message_limit = std::size_t{1} << 30;

// An address written "ssl:host:port" carries the same bytes inside TLS 1.3,
// with the server's key pinned on first use (trust_store.h).
inline constexpr std::string_view tls_prefix = "ssl:";

// Connects to "host:port" (or "ssl:host:port") with the limits the environment sets at this moment.
Result<Connection> connect_server(std::string_view address);
// The same with the given limits: a connect or a stall that outlasts them
// fails with a text naming the address.
Result<Connection> connect_server(std::string_view address, const ConnectionLimits& limits);

Status send_content(Connection& conn, std::string_view bytes);
// Fails as soon as the content would grow past message_limit.
Result<std::string> recv_content(Connection& conn);
// The same with another limit (the server's, which is smaller).
Result<std::string> recv_content(Connection& conn, std::size_t max_size);
Result<std::string> recv_text(Connection& conn);
// The size of the largest message content this thread received since the
// last call (which starts the count again).
std::size_t take_largest_received();

// A source of bytes read piece by piece; a read of 0 bytes ends it.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual Result<std::size_t> read(char* buf, std::size_t cap) = 0;
};

// A sink that takes the data bytes of a received content frame by frame.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual Status write(const char* data, std::size_t size) = 0;
    // Called once the pieces of a content were written: a sink that writes
    // behind the caller's back finishes that here, so that its faults are
    // reported with the content.
    virtual Status settle() { return {}; }
    // True for a sink that may be handed the payloads of consecutive frames
    // joined in one write (a decoder that gains from large inputs); the
    // others get one write per frame.
    virtual bool takes_joined_frames() const { return false; }
};

Status send_file(Connection& conn, ByteSource& source, std::uint8_t mark = file_mark);
Status recv_file(Connection& conn, ByteSink& sink, std::uint8_t mark = file_mark);

struct Span;
// The room of the spans a content is received in (span_pipe.h).
inline constexpr std::size_t receive_span_size = 32 * frame_size;
// The same, with the first span the caller's (of receive_span_size): one
// that receives many contents keeps its buffer instead of taking a new one
// from the allocator for each.
Status recv_file(Connection& conn, ByteSink& sink, Span& first, std::uint8_t mark = file_mark);

}  // namespace kxlib
