// A queue of fixed capacity between tasks of the loop. Capacity 0 is a hand-off: a sender
// waits until a receiver has taken its item. Closing the queue is how its owner announces
// its end: waiting receivers get nothing, waiting senders learn that their item was not
// taken, and receivers still drain what was queued before the close.
//
// Written here rather than taken from asio::experimental::channel because that one, after
// close() with a sender waiting, may leave the send pending or later report it delivered.
// Loop thread only.
#pragma once

#include "base/loop.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

#include <cstdint>
#include <list>
#include <optional>

namespace mv {

template <class T>
class Chan {
 public:
  explicit Chan(Executor ex, std::size_t capacity = 0) : ex_(std::move(ex)), cap_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;
  ~Chan() { Close(); }

  // Completes true once the item has been queued or taken; false when the queue is closed
  // (or the wait was cancelled) and the item was dropped.
  awaitable<bool> Send(T v) {
    if (TrySend(v)) co_return true;
    if (closed_) co_return false;
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
        [this, &v](auto handler) mutable { waitSend(std::move(v), std::move(handler)); },
        asio::use_awaitable);
  }

  // Queues or hands over `v` without waiting; on false `v` is left untouched.
  bool TrySend(T& v) {
    if (closed_) return false;
    if (!receivers_.empty()) {
      auto r = popFront(receivers_);
      complete(std::move(r.handler), std::optional<T>(std::move(v)));
      return true;
    }
    if (items_.size() < cap_) {
      items_.push_back(std::move(v));
      return true;
    }
    return false;
  }

  // The next item; nothing once the queue is closed and drained (or the wait was cancelled).
  awaitable<std::optional<T>> Recv() {
    if (auto v = TryRecv()) co_return v;
    if (closed_) co_return std::nullopt;
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                            void(std::optional<T>)>(
        [this](auto handler) { waitRecv(std::move(handler)); }, asio::use_awaitable);
  }

  std::optional<T> TryRecv() {
    if (!items_.empty()) {
      std::optional<T> v(std::move(items_.front()));
      items_.pop_front();
      if (!senders_.empty()) {  // a waiting sender's item moves into the freed place
        auto s = popFront(senders_);
        items_.push_back(std::move(*s.value));
        complete(std::move(s.handler), true);
      }
      return v;
    }
    if (!senders_.empty()) {
      auto s = popFront(senders_);
      std::optional<T> v(std::move(*s.value));
      complete(std::move(s.handler), true);
      return v;
    }
    return std::nullopt;
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    while (!receivers_.empty()) complete(popFront(receivers_).handler, std::optional<T>());
    while (!senders_.empty()) complete(popFront(senders_).handler, false);
  }

  bool closed() const { return closed_; }
  std::size_t size() const { return items_.size(); }
  std::size_t capacity() const { return cap_; }
  const Executor& get_executor() const { return ex_; }

 private:
  template <class Sig>
  struct Waiter {
    std::uint64_t id;
    asio::any_completion_handler<Sig> handler;
    asio::cancellation_slot slot;
    std::optional<T> value;  // senders only
  };
  using Receiver = Waiter<void(std::optional<T>)>;
  using Sender = Waiter<void(bool)>;

  template <class W>
  W popFront(std::list<W>& l) {
    W w = std::move(l.front());
    l.pop_front();
    if (w.slot.is_connected()) w.slot.clear();
    return w;
  }

  template <class H, class... A>
  void complete(H handler, A&&... args) {
    asio::post(ex_, asio::append(std::move(handler), std::forward<A>(args)...));
  }

  // Lets the waiter's cancellation (a deadline, an ending task) take it off the list.
  template <class W, class MakeEmpty>
  void watch(std::list<W>& list, MakeEmpty empty) {
    W& w = list.back();
    if (!w.slot.is_connected()) return;
    w.slot.assign([this, &list, id = w.id, empty](asio::cancellation_type) {
      for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->id != id) continue;
        auto h = std::move(it->handler);
        list.erase(it);  // the slot is being invoked; it is cleared by its owner
        complete(std::move(h), empty());
        return;
      }
    });
  }

  template <class Handler>
  void waitRecv(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    receivers_.push_back(Receiver{next_id_++, std::move(handler), slot, std::nullopt});
    watch(receivers_, [] { return std::optional<T>(); });
  }

  template <class Handler>
  void waitSend(T v, Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    senders_.push_back(Sender{next_id_++, std::move(handler), slot, std::move(v)});
    watch(senders_, [] { return false; });
  }

  Executor ex_;
  std::size_t cap_;
  bool closed_ = false;
  std::uint64_t next_id_ = 0;
  // A list, because an empty deque still holds a 512-byte block: most queues are
  // hand-offs, whose items never wait here, and one lives for every tunnelled connection.
  std::list<T> items_;
  std::list<Receiver> receivers_;
  std::list<Sender> senders_;
};

}  // namespace mv
