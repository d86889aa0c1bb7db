/*
 * Frames a content into a shared buffer as bytes arrive, and writes that buffer once it grows past
 * write_size. Each data frame's 10-byte header (mark, end flag, 8-byte size) is reserved when the
 * frame opens and filled in when it closes. The content ends with an end frame holding the digest,
 * followed by the 8-byte total. FrameOut owns the buffer and the writes; ContentStream only
 * appends to it.
 */
#include "kxlib/content_stream.h"

#include <algorithm>

namespace kxlib {
namespace {

constexpr std::size_t header_size = 10;
// Gathered frames leave in writes of about this many bytes.
constexpr std::size_t write_size = 256 * 1024;

// Big-endian: the most significant byte is written first.
void put_u64(char* out, std::uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<char>(v & 0xff);
}

void put_header(std::string& out, std::size_t at, std::uint8_t mark, std::uint8_t is_end, std::uint64_t size) {
    out[at] = static_cast<char>(mark);
    out[at + 1] = static_cast<char>(is_end);
    put_u64(out.data() + at + 2, size);
}

}  // namespace

// Reserves a write's worth plus one full frame and its header, since spill waits for write_size
// and frames are closed only when full.
FrameOut::FrameOut(Connection& conn) : conn_(conn) { out_.reserve(write_size + header_size + frame_size); }

Status FrameOut::spill() {
    if (out_.size() < write_size) return {};
    return flush();
}

Status FrameOut::flush() {
    if (out_.empty()) return {};
    Status written = conn_.write_all(out_.data(), out_.size());
    // The buffer is cleared even when the write fails.
    out_.clear();
    return written;
}

Status ContentStream::append(std::string_view bytes) {
    std::string& out = out_.bytes();
    while (!bytes.empty()) {
        KX_CHECK(frame_with_room());
        // Each step fills at most the room left in the open frame, so a frame never passes
        // frame_size and a longer append spans frames.
        const std::size_t n = std::min(bytes.size(), frame_size - frame_used_);
        hasher_.update(bytes.data(), n);
        out.append(bytes.data(), n);
        frame_used_ += n;
        total_ += n;
        bytes.remove_prefix(n);
    }
    return {};
}

Status ContentStream::append_all(ByteSource& source) {
    std::string& out = out_.bytes();
    for (;;) {
        KX_CHECK(frame_with_room());
        // Read straight into the frame.
        const std::size_t at = out.size();
        // The frame is grown to its full room, read into, then shrunk to what arrived.
        out.resize(at + frame_size - frame_used_);
        auto got = source.read(out.data() + at, frame_size - frame_used_);
        const std::size_t n = got ? *got : 0;
        out.resize(at + n);
        if (n == 0 && frame_used_ == 0) out.resize(frame_start_);  // no open frame after all
        // On a read error the buffer is trimmed first; bytes from earlier reads stay in the open
        // frame.
        if (!got) return std::unexpected(got.error());
        if (n == 0) return {};
        hasher_.update(out.data() + at, n);
        frame_used_ += n;
        total_ += n;
    }
}

Status ContentStream::frame_with_room() {
    // Spill runs only here, right after a frame closes. That way no frame with an unfilled header
    // is ever written, and frame_start_ is taken after the buffer may have been cleared.
    if (frame_used_ == frame_size) {
        close_frame();
        KX_CHECK(out_.spill());
    }
    if (frame_used_ == 0) {
        std::string& out = out_.bytes();
        frame_start_ = out.size();
        out.resize(out.size() + header_size);
    }
    return {};
}

void ContentStream::close_frame() {
    put_header(out_.bytes(), frame_start_, mark_, 0, frame_used_);
    frame_used_ = 0;
}

Status ContentStream::finish() {
    std::string& out = out_.bytes();
    if (frame_used_ > 0) close_frame();
    const std::string digest = hasher_.text();
    const std::size_t at = out.size();
    // The end frame has is_end 1 and the digest's length as its size, followed by the digest text
    // and then the 8-byte content total.
    out.resize(at + header_size);
    put_header(out, at, mark_, 1, digest.size());
    out += digest;
    char total[8];
    put_u64(total, total_);
    out.append(total, sizeof total);
    // This uses spill rather than flush, so further contents can gather in the same buffer;
    // MessageStream flushes after finish.
    return out_.spill();
}

}  // namespace kxlib
