#pragma once
// First-in, first-out channels between the capture threads, the relay's
// tasks and the speech player.
//
// AsyncChannel is the asynchronous one (chunks from a capture thread to a
// forwarder; frames from the forwarders to the writer): any number of
// senders, one receiver, optionally bounded. It is written here rather than
// taken from Asio's experimental channels because the session needs two
// things that those do not give in Boost 1.81: values still buffered when
// the last sender goes are delivered before the end, and senders waiting on
// a full channel fail at once when the receiver goes.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vantorell::relay {

namespace net = boost::asio;

template <class T>
class AsyncChannel {
 public:
  // capacity 0: unbounded.
  AsyncChannel(net::any_io_executor executor, std::size_t capacity)
      : executor_(std::move(executor)), capacity_(capacity) {}
  AsyncChannel(const AsyncChannel&) = delete;
  AsyncChannel& operator=(const AsyncChannel&) = delete;

  // Never waits: false when the channel is full or its receiver is gone.
  bool try_send(T value) {
    std::unique_ptr<Completion<std::optional<T>>> receiver;
    {
      const std::lock_guard lock(mutex_);
      if (receiver_gone_) return false;
      if (!receive_waiter_) {
        if (full()) return false;
        buffer_.push_back(std::move(value));
        return true;
      }
      receiver = std::move(receive_waiter_);
    }
    receiver->complete(std::optional<T>(std::move(value)));
    return true;
  }

  // Waits while the channel is full. Completes with true once the value is
  // in the channel, false when the receiver is gone (the value is dropped).
  template <class Token>
  auto async_send(T value, Token&& token) {
    return net::async_initiate<Token, void(bool)>(
        [this](auto handler, T item) {
          std::unique_ptr<Completion<std::optional<T>>> receiver;
          bool sent = false;
          {
            const std::lock_guard lock(mutex_);
            if (!receiver_gone_ && receive_waiter_) {
              receiver = std::move(receive_waiter_);
              sent = true;
            } else if (!receiver_gone_ && !full()) {
              buffer_.push_back(std::move(item));
              sent = true;
            } else if (!receiver_gone_) {
              send_waiters_.push_back(
                  {std::move(item), std::make_unique<Op<decltype(handler), bool>>(std::move(handler), executor_)});
              return;
            }
          }
          if (receiver) receiver->complete(std::optional<T>(std::move(item)));
          complete(std::move(handler), sent);
        },
        token, std::move(value));
  }

  // Completes with the next value, or with none once every sender is gone
  // and the buffered values have been taken.
  template <class Token>
  auto async_receive(Token&& token) {
    return net::async_initiate<Token, void(std::optional<T>)>(
        [this](auto handler) {
          std::optional<T> value;
          std::unique_ptr<Completion<bool>> admitted;
          {
            const std::lock_guard lock(mutex_);
            if (!buffer_.empty()) {
              value.emplace(std::move(buffer_.front()));
              buffer_.pop_front();
              // A place came free: the oldest waiting sender takes it.
              if (!send_waiters_.empty()) {
                buffer_.push_back(std::move(send_waiters_.front().value));
                admitted = std::move(send_waiters_.front().op);
                send_waiters_.pop_front();
              }
            } else if (senders_ != 0) {
              receive_waiter_ =
                  std::make_unique<Op<decltype(handler), std::optional<T>>>(std::move(handler), executor_);
              return;
            }
          }
          if (admitted) admitted->complete(true);
          complete(std::move(handler), std::move(value));
        },
        token);
  }

  void add_sender() {
    const std::lock_guard lock(mutex_);
    ++senders_;
  }

  void release_sender() {
    std::unique_ptr<Completion<std::optional<T>>> receiver;
    {
      const std::lock_guard lock(mutex_);
      if (--senders_ == 0) receiver = std::move(receive_waiter_);
    }
    if (receiver) receiver->complete(std::nullopt);
  }

  // The receiver is gone: buffered values are discarded, waiting and later
  // sends fail.
  void close_receiver() {
    std::deque<Waiting> failed;
    std::deque<T> discarded;
    std::unique_ptr<Completion<std::optional<T>>> abandoned;
    {
      const std::lock_guard lock(mutex_);
      receiver_gone_ = true;
      discarded.swap(buffer_);
      failed.swap(send_waiters_);
      abandoned = std::move(receive_waiter_);
    }
    // Completed and destroyed outside the lock: a destroyed handler may own
    // an end of this very channel.
    for (auto& waiting : failed) waiting.op->complete(false);
  }

 private:
  template <class R>
  struct Completion {
    virtual ~Completion() = default;
    virtual void complete(R result) = 0;
  };

  // A waiting operation; its handler runs on its own executor, never inside
  // the caller that completes it. Operations are completed and destroyed
  // only with the mutex released: a handler that is destroyed (its
  // executor has shut down) may own an end of this very channel.
  template <class Handler, class R>
  struct Op final : Completion<R> {
    Op(Handler h, const net::any_io_executor& fallback) : handler(std::move(h)), fallback_executor(fallback) {}
    void complete(R result) override { AsyncChannel::complete(std::move(handler), std::move(result), fallback_executor); }
    Handler handler;
    net::any_io_executor fallback_executor;
  };

  struct Waiting {
    T value;
    std::unique_ptr<Completion<bool>> op;
  };

  template <class Handler, class R>
  static void complete(Handler handler, R result, const net::any_io_executor& fallback) {
    auto executor = net::get_associated_executor(handler, fallback);
    net::post(executor, [h = std::move(handler), r = std::move(result)]() mutable { std::move(h)(std::move(r)); });
  }
  template <class Handler, class R>
  void complete(Handler handler, R result) {
    complete(std::move(handler), std::move(result), executor_);
  }

  bool full() const { return capacity_ != 0 && buffer_.size() >= capacity_; }

  net::any_io_executor executor_;
  const std::size_t capacity_;
  std::mutex mutex_;
  std::deque<T> buffer_;
  std::deque<Waiting> send_waiters_;
  std::unique_ptr<Completion<std::optional<T>>> receive_waiter_;
  std::size_t senders_ = 0;
  bool receiver_gone_ = false;
};

// A sending end. Each one counts: the channel ends for its receiver when the
// last is destroyed.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<AsyncChannel<T>> channel) : channel_(std::move(channel)) {
    if (channel_) channel_->add_sender();
  }
  Sender(const Sender& other) : Sender(other.channel_) {}
  Sender(Sender&& other) noexcept : channel_(std::move(other.channel_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(channel_, other.channel_);
    return *this;
  }
  ~Sender() { reset(); }

  void reset() {
    if (auto channel = std::exchange(channel_, nullptr)) channel->release_sender();
  }
  AsyncChannel<T>& operator*() const { return *channel_; }
  AsyncChannel<T>* operator->() const { return channel_.get(); }
  explicit operator bool() const { return channel_ != nullptr; }

 private:
  std::shared_ptr<AsyncChannel<T>> channel_;
};

// The one receiving end. Destroying it closes the channel for its senders.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<AsyncChannel<T>> channel) : channel_(std::move(channel)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    reset();
    channel_ = std::move(other.channel_);
    return *this;
  }
  ~Receiver() { reset(); }

  void reset() {
    if (auto channel = std::exchange(channel_, nullptr)) channel->close_receiver();
  }
  AsyncChannel<T>& operator*() const { return *channel_; }
  AsyncChannel<T>* operator->() const { return channel_.get(); }
  explicit operator bool() const { return channel_ != nullptr; }

 private:
  std::shared_ptr<AsyncChannel<T>> channel_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(net::any_io_executor executor, std::size_t capacity) {
  auto channel = std::make_shared<AsyncChannel<T>>(std::move(executor), capacity);
  return {Sender<T>(channel), Receiver<T>(channel)};
}

// The speech channel: unbounded and thread-safe; its receiver is an ordinary
// thread that blocks while it waits. Sending never waits.
template <class T>
class BlockingChannel {
 public:
  // False when the receiver is gone (the value is dropped).
  bool send(T value) {
    const std::lock_guard lock(mutex_);
    if (receiver_gone_) return false;
    buffer_.push_back(std::move(value));
    ready_.notify_one();
    return true;
  }
  // The next value, or none once the sender is gone and the buffer drained.
  std::optional<T> receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !buffer_.empty() || sender_gone_; });
    if (buffer_.empty()) return std::nullopt;
    T value = std::move(buffer_.front());
    buffer_.pop_front();
    return value;
  }
  void close_sender() {
    const std::lock_guard lock(mutex_);
    sender_gone_ = true;
    ready_.notify_all();
  }
  void close_receiver() {
    const std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    buffer_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> buffer_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
};

}  // namespace vantorell::relay
