#include <cstdint>
#include "kxlib/network.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "kxlib/digest.h"
#include "kxlib/platform/net.h"
#include "kxlib/platform/tls.h"
#include "kxlib/span_pipe.h"
#include "kxlib/worker.h"
#include "kxlib/text.h"

namespace kxlib {

namespace {

constexpr std::size_t header_size = 10;
constexpr std::size_t total_size = 8;
constexpr std::size_t digest_text_size = 128;
// Frames leave in gathered writes of up to this many bytes.
constexpr std::size_t gather_size = 256 * 1024;
// Payload bytes hashed in one go; wider spans let BLAKE3 use all SIMD lanes.
constexpr std::size_t hash_span = receive_span_size;
// What the first span of a received file starts with.
constexpr std::size_t first_span = 4 * frame_size;

void put_u64(char* out, std::uint64_t value) {
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<char>(value & 0xff);
        value >>= 8;
    }
}

std::uint64_t get_u64(const unsigned char* in) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | in[i];
    return value;
}

// Collects frames and hands them to the connection in large writes.
class FrameWriter {
public:
    FrameWriter(Connection& conn, std::size_t capacity)
        : conn_(conn), buf_(new char[capacity]), capacity_(capacity) {}

    Status header(std::uint8_t mark, std::uint8_t is_end, std::uint64_t size) {
        char head[header_size];
        head[0] = static_cast<char>(mark);
        head[1] = static_cast<char>(is_end);
        put_u64(head + 2, size);
        return append(head, sizeof head);
    }

    Status append(const char* data, std::size_t size) {
        while (size > 0) {
            if (used_ == capacity_) KX_CHECK(flush());
            std::size_t n = std::min(size, capacity_ - used_);
            std::memcpy(buf_.get() + used_, data, n);
            used_ += n;
            data += n;
            size -= n;
        }
        return {};
    }

    Status end_frame(std::uint8_t mark, const std::string& digest, std::uint64_t total) {
        KX_CHECK(header(mark, 1, digest.size()));
        KX_CHECK(append(digest.data(), digest.size()));
        char tail[total_size];
        put_u64(tail, total);
        KX_CHECK(append(tail, sizeof tail));
        return flush();
    }

    Status flush() {
        if (used_ == 0) return {};
        KX_CHECK(conn_.write_all(buf_.get(), used_));
        used_ = 0;
        return {};
    }

private:
    Connection& conn_;
    std::unique_ptr<char[]> buf_;
    std::size_t capacity_;
    std::size_t used_ = 0;
};

struct FrameHeader {
    bool is_end = false;
    std::size_t size = 0;
};

// Reads one header and applies the checks in their fixed order: mark, size, is_end.
Result<FrameHeader> read_header(Connection& conn, std::uint8_t mark) {
    unsigned char head[header_size];
    KX_CHECK(conn.read_exact(head, sizeof head));
    if (head[0] != mark) return fail("content mark error.");
    std::uint64_t size = get_u64(head + 2);
    if (size > frame_size) return fail("invalid size.");
    if (head[1] > 1) return fail("unknown is_end value.");
    return FrameHeader{head[1] == 1, static_cast<std::size_t>(size)};
}

// Reads the rest of an end frame and compares it with what was received.
Status check_end(Connection& conn, std::size_t digest_size, std::uint64_t received, const ContentHasher& hasher) {
    char digest[frame_size];
    KX_CHECK(conn.read_exact(digest, digest_size));
    unsigned char tail[total_size];
    KX_CHECK(conn.read_exact(tail, sizeof tail));
    if (get_u64(tail) != received) return fail("nonequal size.");
    if (std::string_view(digest, digest_size) != hasher.text()) return fail("nonequal file hash.");
    return {};
}

}  // namespace


Status send_content(Connection& conn, std::string_view bytes) {
    ContentHasher hasher;
    hasher.update(bytes.data(), bytes.size());
    std::size_t frames = (bytes.size() + frame_size - 1) / frame_size;
    std::size_t wire = bytes.size() + frames * header_size + header_size + digest_text_size + total_size;
    FrameWriter writer(conn, std::min(wire, gather_size));
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        std::size_t n = std::min(frame_size, bytes.size() - sent);
        KX_CHECK(writer.header(message_mark, 0, n));
        KX_CHECK(writer.append(bytes.data() + sent, n));
        sent += n;
    }
    return writer.end_frame(message_mark, hasher.text(), sent);
}

namespace {
thread_local std::size_t largest_received = 0;
}

std::size_t take_largest_received() { return std::exchange(largest_received, 0); }

Result<std::string> recv_content(Connection& conn) { return recv_content(conn, message_limit); }

Result<std::string> recv_content(Connection& conn, std::size_t max_size) {
    std::string content;
    // Hashed a span at a time as it arrives, while the bytes are still in cache.
    ContentHasher hasher;
    std::size_t hashed = 0;
    for (;;) {
        auto header = KX_TRY(read_header(conn, message_mark));
        if (header.is_end) {
            hasher.update(content.data() + hashed, content.size() - hashed);
            KX_CHECK(check_end(conn, header.size, content.size(), hasher));
            largest_received = std::max(largest_received, content.size());
            return content;
        }
        std::size_t old = content.size();
        if (header.size > max_size - old)
            return fail("message content exceeds the limit of " + std::to_string(max_size) + " bytes, refused");
        content.resize(old + header.size);
        KX_CHECK(conn.read_exact(content.data() + old, header.size));
        if (content.size() - hashed >= hash_span) {
            hasher.update(content.data() + hashed, content.size() - hashed);
            hashed = content.size();
        }
    }
}

Result<std::string> recv_text(Connection& conn) {
    auto content = KX_TRY(recv_content(conn));
    if (auto fault = first_utf8_fault(content)) return fail(utf8_fault_text(*fault));
    return content;
}

namespace {

// Spans in flight between the two threads of a transfer (each hash_span bytes).
constexpr std::size_t pipe_depth = 4;

// Fills the span with reads of at most one frame until it is full or the source ends.
Status fill_span(ByteSource& source, Span& span) {
    while (span.used + frame_size <= span.capacity) {
        std::size_t n = KX_TRY(source.read(span.bytes.get() + span.used, frame_size));
        if (n == 0) {
            span.last = true;
            break;
        }
        span.pieces.push_back(n);
        span.used += n;
    }
    return {};
}

// Hashes the span in one call and frames each read of it.
Status send_span(FrameWriter& writer, ContentHasher& hasher, const Span& span, std::uint8_t mark) {
    hasher.update(span.bytes.get(), span.used);
    std::size_t offset = 0;
    for (std::size_t n : span.pieces) {
        KX_CHECK(writer.header(mark, 0, n));
        KX_CHECK(writer.append(span.bytes.get() + offset, n));
        offset += n;
    }
    return {};
}

// The spans after the first: read (and compressed) on a second thread while
// this one hashes and sends. Spans go out in the order they were read, so the
// frames are the ones a single thread would send; the first failure in that
// order is the one returned.
Status send_rest_overlapped(FrameWriter& writer, ContentHasher& hasher, ByteSource& source, std::uint8_t mark,
                            std::uint64_t& total) {
    SpanPipe pipe(pipe_depth, hash_span);
    auto reader = KX_TRY(Worker<void>::start(
        [&pipe, &source]() -> Status {
            FillDone done(pipe);
            for (;;) {
                Span* span = pipe.take_empty();
                if (!span) return {};  // the sending side stopped
                KX_CHECK(fill_span(source, *span));
                const bool last = span->last;
                pipe.put_full(span);
                if (last) return {};
            }
        },
        "the file reader thread"));
    DrainQuit quit(pipe);  // on every way out, before the reader is joined
    for (;;) {
        Span* span = pipe.take_full();
        if (!span) {
            KX_CHECK(reader->wait());
            return fail("the file reader thread ended early");
        }
        Status sent = send_span(writer, hasher, *span, mark);
        total += span->used;
        const bool last = span->last;
        pipe.put_empty(span);
        KX_CHECK(sent);
        if (last) return reader->wait();
    }
}

}  // namespace

Status send_file(Connection& conn, ByteSource& source, std::uint8_t mark) {
    FrameWriter writer(conn, gather_size);
    ContentHasher hasher;
    std::uint64_t total = 0;
    // A content that ends within its first span is sent without a second thread.
    Span first(hash_span);
    KX_CHECK(fill_span(source, first));
    KX_CHECK(send_span(writer, hasher, first, mark));
    total += first.used;
    if (!first.last) KX_CHECK(send_rest_overlapped(writer, hasher, source, mark, total));
    return writer.end_frame(mark, hasher.text(), total);
}

namespace {

// Hands the payloads of a span to the sink in order: one write for a sink
// that takes them joined, else one per frame.
Status write_span(ByteSink& sink, const Span& span) {
    if (sink.takes_joined_frames()) return span.used > 0 ? sink.write(span.bytes.get(), span.used) : Status{};
    std::size_t offset = 0;
    for (std::size_t n : span.pieces) {
        KX_CHECK(sink.write(span.bytes.get() + offset, n));
        offset += n;
    }
    return {};
}

// Hands each span to the sink on its own thread, so that the receiving
// thread only receives and hashes.
Status drain_to_sink(SpanPipe& pipe, ByteSink& sink) {
    DrainQuit quit(pipe);
    while (Span* span = pipe.take_full()) {
        KX_CHECK(write_span(sink, *span));
        pipe.put_empty(span);
    }
    return sink.settle();
}

// Receives frames into span until it holds `limit` bytes (its capacity by
// default; the span grows up to it), the end frame comes (its header is
// returned) or a check fails; the span keeps every payload received whole.
Result<FrameHeader> receive_span(Connection& conn, Span& span, std::uint8_t mark, std::size_t limit = 0) {
    if (limit == 0) limit = span.capacity;
    for (;;) {
        auto header = KX_TRY(read_header(conn, mark));
        if (header.is_end || span.used + header.size > limit) return header;
        if (span.used + header.size > span.capacity)
            span.grow(std::min(limit, std::max(2 * span.capacity, span.used + header.size)));
        KX_CHECK(conn.read_exact(span.bytes.get() + span.used, header.size));
        span.pieces.push_back(header.size);
        span.used += header.size;
    }
}

// The first span holds up to `limit` bytes, growing to it as needed.
Status receive_file(Connection& conn, ByteSink& sink, Span& first, std::size_t limit, std::uint8_t mark) {
    ContentHasher hasher;
    std::uint64_t received = 0;
    // The first span is written out on this thread: a content that ends
    // within it needs no second thread.
    FrameHeader header;
    {
        first.clear();
        auto next = receive_span(conn, first, mark, limit);
        hasher.update(first.bytes.get(), first.used);
        received += first.used;
        // The payloads received whole reach the sink before a later fault is reported.
        KX_CHECK(write_span(sink, first));
        KX_CHECK(sink.settle());
        header = KX_TRY(std::move(next));
    }
    if (header.is_end) return check_end(conn, header.size, received, hasher);

    // The rest: received and hashed here, decompressed and written by a second
    // thread, whose decoding is the longer work. The sink sees the pieces it
    // would see on one thread; a fault of the sink comes earlier in the
    // content than any the receiving side finds after it, so it is the one
    // returned.
    SpanPipe pipe(pipe_depth, hash_span);
    auto writer = KX_TRY(Worker<void>::start([&pipe, &sink] { return drain_to_sink(pipe, sink); },
                                            "the file writer thread"));
    Status status;
    {
        FillDone done(pipe);
        for (;;) {
            Span* span = pipe.take_empty();
            if (!span) break;  // the sink failed
            // The frame whose header was read last starts the span.
            Status got = conn.read_exact(span->bytes.get(), header.size);
            if (got) {
                span->pieces.push_back(header.size);
                span->used = header.size;
                auto next = receive_span(conn, *span, mark);
                if (next) header = *next;
                else got = std::unexpected(std::move(next.error()));
            }
            hasher.update(span->bytes.get(), span->used);
            received += span->used;
            pipe.put_full(span);
            if (!got) {
                status = std::move(got);
                break;
            }
            if (header.is_end) break;
        }
    }
    KX_CHECK(writer->wait());
    KX_CHECK(status);
    return check_end(conn, header.size, received, hasher);
}

}  // namespace

Status recv_file(Connection& conn, ByteSink& sink, std::uint8_t mark) {
    // It starts small and grows: most contents are small, and a block of a
    // whole span would come from (and go back to) the system each time.
    Span first(first_span);
    return receive_file(conn, sink, first, hash_span, mark);
}

Status recv_file(Connection& conn, ByteSink& sink, Span& first, std::uint8_t mark) {
    return receive_file(conn, sink, first, first.capacity, mark);
}

}  // namespace kxlib
