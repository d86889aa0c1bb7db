#pragma once
// An unbounded, order-preserving channel between threads. Sending never
// waits. The channel closes when the last Sender is dropped (or closed); the
// receiver then drains what is queued and sees the end. Sending after the
// Receiver is gone is refused, so a sender can tell nobody will read.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kxlib {

namespace detail {

template <class T> struct ChannelState {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    std::size_t senders = 1;
    bool receiver_alive = true;
};

}  // namespace detail

template <class T> class Receiver;

template <class T> class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender& operator=(const Sender& other) {
        if (this != &other) {
            Sender copy(other);
            std::swap(state_, copy.state_);
        }
        return *this;
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Sender() { close(); }

    // Queues the value; false when the receiver is gone or this sender was closed.
    bool send(T value) {
        if (!state_) return false;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) return false;
            state_->queue.push_back(std::move(value));
        }
        state_->ready.notify_one();
        return true;
    }

    // Drops this handle; the channel ends once every sender has done so.
    void close() {
        if (!state_) return;
        bool last = false;
        {
            std::lock_guard lock(state_->mutex);
            last = --state_->senders == 0;
        }
        if (last) state_->ready.notify_all();
        state_.reset();
    }

    bool is_open() const { return state_ != nullptr; }

private:
    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T> class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // The next value in sending order; nullopt once the channel is closed and drained.
    std::optional<T> recv() {
        if (!state_) return std::nullopt;
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
        return pop_locked();
    }

    // The next value if one is queued now, without waiting.
    std::optional<T> try_recv() {
        if (!state_) return std::nullopt;
        std::lock_guard lock(state_->mutex);
        return pop_locked();
    }

private:
    std::optional<T> pop_locked() {
        if (state_->queue.empty()) return std::nullopt;
        std::optional<T> value(std::move(state_->queue.front()));
        state_->queue.pop_front();
        return value;
    }

    void release() {
        if (!state_) return;
        auto state = std::move(state_);
        std::lock_guard lock(state->mutex);
        state->receiver_alive = false;
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T> std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace kxlib
