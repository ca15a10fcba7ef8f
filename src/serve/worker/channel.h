// Channels between the HTTP side and the engine worker.
//
// A bounded channel has any number of senders and one receiver. A send waits while the channel is
// full and reports failure once the receiver is gone; a receive waits while the channel is empty
// and reports the end once every sender is gone. A single-use channel carries at most one value;
// dropping its sender unsent closes it, which the receiver sees as the absence of a reply.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace parvelin::serve {

enum class TrySendStatus { Sent, Full, Closed };

namespace detail {

template <class T>
struct BoundedState {
  explicit BoundedState(std::size_t cap) : capacity(cap) {}

  std::mutex mutex;
  std::condition_variable not_full;
  std::condition_variable not_empty;
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_alive = true;
  std::vector<std::function<void()>> on_receiver_gone;
  // Told when a value arrives or the last sender goes, for receivers that do not block.
  std::shared_ptr<const std::function<void()>> waker;
};

inline void wake(const std::shared_ptr<const std::function<void()>>& waker) {
  if (waker) (*waker)();
}

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::BoundedState<T>> s) : state_(std::move(s)) {}
  Sender(const Sender& other) : state_(other.state_) { add_sender(); }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { drop(); }

  // Waits while the channel is full; false when the receiver is gone (the value is dropped).
  bool send(T value) {
    std::shared_ptr<const std::function<void()>> waker;
    {
      std::unique_lock lock(state_->mutex);
      state_->not_full.wait(
          lock, [&] { return !state_->receiver_alive || state_->items.size() < state_->capacity; });
      if (!state_->receiver_alive) return false;
      waker = push_locked(std::move(value));
    }
    detail::wake(waker);
    return true;
  }

  TrySendStatus try_send(T value) {
    std::shared_ptr<const std::function<void()>> waker;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return TrySendStatus::Closed;
      if (state_->items.size() >= state_->capacity) return TrySendStatus::Full;
      waker = push_locked(std::move(value));
    }
    detail::wake(waker);
    return TrySendStatus::Sent;
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

  // Runs `callback` once the receiver is gone: at once when it already is, otherwise on the
  // thread that drops the receiver.
  void on_receiver_gone(std::function<void()> callback) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receiver_alive) {
        state_->on_receiver_gone.push_back(std::move(callback));
        return;
      }
    }
    callback();
  }

 private:
  std::shared_ptr<const std::function<void()>> push_locked(T value) {
    state_->items.push_back(std::move(value));
    state_->not_empty.notify_one();
    return state_->waker;
  }
  void add_sender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void drop() {
    if (!state_) return;
    std::shared_ptr<const std::function<void()>> waker;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) {
        state_->not_empty.notify_all();
        waker = state_->waker;
      }
    }
    state_.reset();
    detail::wake(waker);
  }

  std::shared_ptr<detail::BoundedState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::BoundedState<T>> s) : state_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next value; none once the channel is empty and every sender is gone.
  std::optional<T> receive() {
    std::unique_lock lock(state_->mutex);
    state_->not_empty.wait(lock, [&] { return ready_locked(); });
    return pop_locked();
  }

  // As receive, giving up after `timeout`; `timed_out` tells a lapse from the end of the channel.
  std::optional<T> receive_for(std::chrono::milliseconds timeout, bool& timed_out) {
    std::unique_lock lock(state_->mutex);
    timed_out = !state_->not_empty.wait_for(lock, timeout, [&] { return ready_locked(); });
    return pop_locked();
  }

  // A value already queued, without waiting.
  std::optional<T> try_receive() {
    std::lock_guard lock(state_->mutex);
    return pop_locked();
  }

  // True once nothing is queued and every sender is gone.
  bool is_finished() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.empty() && state_->senders == 0;
  }

  // Calls `waker` (on the sending thread, without locks held) whenever a value arrives or the last
  // sender goes, and once at once when a value or the end is already there; lets a receiver that
  // must not block resume through try_receive.
  void set_waker(std::function<void()> waker) {
    auto shared = std::make_shared<const std::function<void()>>(std::move(waker));
    bool ready = false;
    {
      std::lock_guard lock(state_->mutex);
      state_->waker = shared;
      ready = !state_->items.empty() || state_->senders == 0;
    }
    if (ready) (*shared)();
  }

  // Refuses further sends and drops what is queued; senders see the channel closed. May be called
  // from another thread while this receiver waits: the wait then ends with nothing.
  void close() {
    if (!state_) return;
    std::vector<std::function<void()>> callbacks;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receiver_alive) {
        state_->receiver_alive = false;
        callbacks.swap(state_->on_receiver_gone);
        dropped.swap(state_->items);
        state_->not_full.notify_all();
        state_->not_empty.notify_all();
      }
    }
    for (auto& callback : callbacks) callback();
  }

 private:
  bool ready_locked() const {
    return !state_->items.empty() || state_->senders == 0 || !state_->receiver_alive;
  }
  std::optional<T> pop_locked() {
    if (state_->items.empty()) return std::nullopt;
    T value = std::move(state_->items.front());
    state_->items.pop_front();
    state_->not_full.notify_one();
    return value;
  }

  std::shared_ptr<detail::BoundedState<T>> state_;
};

// A channel holding at most `capacity` values (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::BoundedState<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

namespace detail {

template <class T>
struct OneshotState {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<T> value;
  bool sender_done = false;
  bool receiver_alive = true;
  std::function<void()> waker;
};

}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~OneshotSender() { finish(std::nullopt); }

  // Delivers the one value; false when the receiver is gone or a value was already sent.
  bool send(T value) { return finish(std::move(value)); }
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  bool finish(std::optional<T> value) {
    if (!state_) return false;
    bool delivered = false;
    std::function<void()> waker;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receiver_alive && value) {
        state_->value = std::move(value);
        delivered = true;
      }
      state_->sender_done = true;
      waker = std::move(state_->waker);
    }
    state_->ready.notify_all();
    state_.reset();
    if (waker) waker();
    return delivered;
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~OneshotReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
  }

  // The value, or none when the sender was dropped without sending.
  std::optional<T> receive() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return state_->sender_done; });
    return std::move(state_->value);
  }

  // Without waiting: none while the sender has not answered; otherwise what receive would give.
  std::optional<std::optional<T>> try_receive() {
    std::lock_guard lock(state_->mutex);
    if (!state_->sender_done) return std::nullopt;
    return std::move(state_->value);
  }

  // Calls `waker` once the sender answers or goes (at once when it already has).
  void set_waker(std::function<void()> waker) {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->sender_done) {
        state_->waker = std::move(waker);
        return;
      }
    }
    waker();
  }

 private:
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot_channel() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace parvelin::serve
