#pragma once
// A request (one message content) taken in piece by piece as its bytes
// arrive, with the checks and texts of kxlib::recv_content. It never asks for
// a byte past the frame piece it is in, so nothing beyond the request's end
// frame is read. Its memory grows only when the caller grants it.
#include <cstddef>
#include <span>
#include <string>

#include "kxlib/digest.h"
#include "kxlib/error.h"

namespace kxs::service {

class RequestAssembly {
public:
    explicit RequestAssembly(std::size_t max_size);

    // Bytes of memory the next piece needs beyond those held (0: none).
    std::size_t growth_needed() const;
    // Takes growth_needed() more bytes.
    void grow();
    // Where the next bytes go (empty while growth is needed, or once whole).
    std::span<char> space();
    // n bytes were written into space(); fails on a framing fault.
    kxlib::Status advance(std::size_t n);
    // The fault of a stream that ended before the request was whole.
    static kxlib::Error cut_short();

    bool whole() const { return piece_ == Piece::Whole; }
    // Bytes of memory held now.
    std::size_t held() const { return reserved_ + end_.size(); }
    // Whether any byte arrived.
    bool started() const { return started_; }
    // The content, once whole.
    std::string take() { return std::move(content_); }

private:
    enum class Piece { Header, Payload, EndFrame, Whole };
    kxlib::Status header_done();
    kxlib::Status end_frame_done();

    std::size_t max_size_;
    Piece piece_ = Piece::Header;
    bool started_ = false;
    unsigned char head_[10] = {};
    std::size_t got_ = 0;  // bytes of the current piece received
    std::size_t frame_size_ = 0;
    std::size_t frame_start_ = 0;  // where the data frame being read goes in content_
    std::string content_;
    std::size_t reserved_ = 0;  // memory granted for content_
    std::string end_;           // the end frame's digest text and total
    kxlib::ContentHasher hasher_;
    std::size_t hashed_ = 0;
};

}  // namespace kxs::service
