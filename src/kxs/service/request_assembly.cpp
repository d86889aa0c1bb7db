/*
 * Parses one framed request incrementally as a state machine that moves from Header through
 * Payload or EndFrame to Whole. The caller repeats a cycle: while growth_needed() is nonzero it
 * charges that many bytes somewhere and calls grow(), then writes into space(), then reports the
 * count to advance(). Payload is hashed in large batches as it arrives, and whatever remains is
 * hashed when the end frame is checked. The end frame's digest text and eight-byte total are then
 * compared with the content.
 */
#include "kxs/service/request_assembly.h"

#include <algorithm>
#include <cstdint>

#include "kxlib/network.h"

namespace kxs::service {
namespace {

constexpr std::size_t header_size = 10;
constexpr std::size_t total_size = 8;
// Payload bytes hashed in one go, as recv_content does.
constexpr std::size_t hash_span = 32 * kxlib::frame_size;
// Up to this size a request is granted exactly what its frames need; beyond
// it, twice what it holds, so that a large one is not copied at every frame.
constexpr std::size_t exact_grants = 64 * 1024;

std::uint64_t get_u64(const unsigned char* in) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | in[i];
    return value;
}

}  // namespace

RequestAssembly::RequestAssembly(std::size_t max_size) : max_size_(max_size) {}

kxlib::Error RequestAssembly::cut_short() {
    return kxlib::Error("failed to fill whole buffer", kxlib::ErrorKind::ClosedConnection);
}

// Payload example: with nothing reserved, a 1000-byte frame needs exactly 1000. With 100000
// reserved and 110000 needed, the grant is max(110000, 200000) minus 100000, so 100000 more,
// unless max_size_ caps the doubling.
std::size_t RequestAssembly::growth_needed() const {
    if (piece_ == Piece::Payload) {
        const std::size_t need = frame_start_ + frame_size_;
        if (need <= reserved_) return 0;
        if (need <= exact_grants) return need - reserved_;
        return std::max(need, std::min(reserved_ * 2, max_size_)) - reserved_;
    }
    // end_ starts empty, so the first call asks for the digest text plus the eight-byte total in
    // one go; after grow() it asks for nothing.
    if (piece_ == Piece::EndFrame) return frame_size_ + total_size - end_.size();
    return 0;
}

void RequestAssembly::grow() {
    const std::size_t more = growth_needed();
    if (more == 0) return;
    if (piece_ == Piece::EndFrame) {
        end_.resize(end_.size() + more);
        return;
    }
    reserved_ += more;
    content_.reserve(reserved_);
}

std::span<char> RequestAssembly::space() {
    // Returns no space until the grant is taken, so received bytes only land in memory the caller
    // has already counted.
    if (growth_needed() > 0) return {};
    switch (piece_) {
    case Piece::Header:
        return {reinterpret_cast<char*>(head_) + got_, header_size - got_};
    case Piece::Payload:
        // The resize stays within the capacity reserved by grow(), so it does not reallocate
        // beyond the granted amount.
        content_.resize(frame_start_ + frame_size_);  // within the granted capacity
        return {content_.data() + frame_start_ + got_, frame_size_ - got_};
    case Piece::EndFrame:
        return {end_.data() + got_, end_.size() - got_};
    case Piece::Whole:
        break;
    }
    return {};
}

kxlib::Status RequestAssembly::advance(std::size_t n) {
    // A zero-length read changes nothing and does not count as the request having started.
    if (n == 0) return {};
    started_ = true;
    switch (piece_) {
    case Piece::Header:
        got_ += n;
        if (got_ == header_size) return header_done();
        return {};
    case Piece::Payload: {
        got_ += n;
        if (got_ < frame_size_) return {};
        // Hashing waits until at least hash_span unhashed bytes have accumulated; a shorter tail
        // stays for end_frame_done.
        if (content_.size() - hashed_ >= hash_span) {
            hasher_.update(content_.data() + hashed_, content_.size() - hashed_);
            hashed_ = content_.size();
        }
        piece_ = Piece::Header;
        got_ = 0;
        return {};
    }
    case Piece::EndFrame:
        got_ += n;
        if (got_ == end_.size()) return end_frame_done();
        return {};
    case Piece::Whole:
        break;
    }
    return {};
}

kxlib::Status RequestAssembly::header_done() {
    // The checks of recv_content, in its order: mark, size, is_end.
    if (head_[0] != kxlib::message_mark) return kxlib::fail("content mark error.");
    const std::uint64_t size = get_u64(head_ + 2);
    if (size > kxlib::frame_size) return kxlib::fail("invalid size.");
    if (head_[1] > 1) return kxlib::fail("unknown is_end value.");
    frame_size_ = static_cast<std::size_t>(size);
    got_ = 0;
    if (head_[1] == 1) {
        piece_ = Piece::EndFrame;
        return {};
    }
    // This is written as a subtraction so the sum cannot overflow; it keeps content_.size() at or
    // below max_size_.
    if (frame_size_ > max_size_ - content_.size())
        return kxlib::fail("message content exceeds the limit of " + std::to_string(max_size_) + " bytes, refused");
    frame_start_ = content_.size();
    // An empty data frame reserves nothing and goes straight on to the next header.
    piece_ = frame_size_ == 0 ? Piece::Header : Piece::Payload;
    return {};
}

kxlib::Status RequestAssembly::end_frame_done() {
    // The eight-byte total is stored in end_ right after the frame_size_ bytes of digest text.
    const auto* total = reinterpret_cast<const unsigned char*>(end_.data() + frame_size_);
    if (get_u64(total) != content_.size()) return kxlib::fail("nonequal size.");
    hasher_.update(content_.data() + hashed_, content_.size() - hashed_);
    hashed_ = content_.size();
    if (std::string_view(end_.data(), frame_size_) != hasher_.text()) return kxlib::fail("nonequal file hash.");
    piece_ = Piece::Whole;
    // Releases the end frame's buffer, which lowers held() by its size.
    end_ = std::string();
    return {};
}

}  // namespace kxs::service
