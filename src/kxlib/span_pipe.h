#pragma once
// Fixed buffers ("spans") passed in order from one thread that fills them to
// another that drains them, and back again to be reused: at most `depth` spans
// exist, so the filling side waits when the draining side falls behind and
// memory stays bounded. Either side may quit early; the other then sees it at
// its next wait instead of waiting forever.
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "kxlib/platform/file.h"

namespace kxlib {

struct Span {
    // Spans whose bytes may be written to a file bypassing its cache start
    // on a page; the others take what the allocator gives.
    enum class Align { Any, Page };
    struct Free {
        std::align_val_t alignment;
        void operator()(char* bytes) const { ::operator delete[](bytes, alignment); }
    };
    static constexpr std::align_val_t alignment_of(Align align) {
        return std::align_val_t{align == Align::Page ? platform::cache_bypass_alignment
                                                     : __STDCPP_DEFAULT_NEW_ALIGNMENT__};
    }

    explicit Span(std::size_t capacity, Align align = Align::Any)
        : bytes(static_cast<char*>(::operator new[](capacity, alignment_of(align))), Free{alignment_of(align)}),
          capacity(capacity) {}

    void clear() {
        used = 0;
        pieces.clear();
        last = false;
    }

    // Room for at least `wanted` bytes, keeping those held.
    void grow(std::size_t wanted) {
        if (wanted <= capacity) return;
        const Free free = bytes.get_deleter();
        std::unique_ptr<char[], Free> wider(static_cast<char*>(::operator new[](wanted, free.alignment)), free);
        std::copy_n(bytes.get(), used, wider.get());
        bytes = std::move(wider);
        capacity = wanted;
    }

    std::unique_ptr<char[], Free> bytes;
    std::size_t capacity;
    std::size_t used = 0;
    std::vector<std::size_t> pieces;  // the sizes of the pieces it holds back to back, in order
    bool last = false;                // the filling side's final span
};

class SpanPipe {
public:
    SpanPipe(std::size_t depth, std::size_t capacity, Span::Align align = Span::Align::Any) {
        spans_.reserve(depth);
        for (std::size_t i = 0; i < depth; ++i) {
            spans_.push_back(std::make_unique<Span>(capacity, align));
            empty_.push_back(spans_.back().get());
        }
    }

    // Filling side: an empty span, cleared; nullptr once the draining side quit.
    Span* take_empty() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return drain_quit_ || !empty_.empty(); });
        if (drain_quit_) return nullptr;
        Span* span = empty_.front();
        empty_.pop_front();
        span->clear();
        return span;
    }

    void put_full(Span* span) { put(full_, span); }

    // Filling side: nothing more will come (after the last span, or on failure).
    void fill_done() { raise(fill_done_); }

    // Draining side: the next full span; nullptr once the filling side is done
    // and every span it filled has been taken.
    Span* take_full() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return fill_done_ || !full_.empty(); });
        if (full_.empty()) return nullptr;
        Span* span = full_.front();
        full_.pop_front();
        return span;
    }

    void put_empty(Span* span) { put(empty_, span); }

    // Draining side: it takes nothing more.
    void drain_quit() { raise(drain_quit_); }

private:
    void put(std::deque<Span*>& queue, Span* span) {
        {
            std::lock_guard lock(mutex_);
            queue.push_back(span);
        }
        changed_.notify_all();
    }

    void raise(bool& flag) {
        {
            std::lock_guard lock(mutex_);
            flag = true;
        }
        changed_.notify_all();
    }

    std::vector<std::unique_ptr<Span>> spans_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Span*> empty_;
    std::deque<Span*> full_;
    bool fill_done_ = false;
    bool drain_quit_ = false;
};

// Ends a side of the pipe on every way out of a scope, a thrown exception included.
template <void (SpanPipe::*End)()> class EndOnExit {
public:
    explicit EndOnExit(SpanPipe& pipe) : pipe_(pipe) {}
    EndOnExit(const EndOnExit&) = delete;
    EndOnExit& operator=(const EndOnExit&) = delete;
    ~EndOnExit() { (pipe_.*End)(); }

private:
    SpanPipe& pipe_;
};
using FillDone = EndOnExit<&SpanPipe::fill_done>;
using DrainQuit = EndOnExit<&SpanPipe::drain_quit>;

}  // namespace kxlib
