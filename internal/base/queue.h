// A bounded first-in first-out queue between tasks, like a buffered Go channel: a
// non-blocking trySend, sends and receives that give up when their context ends, and close.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "internal/base/context.h"

namespace tamberlow::base {

inline const Error ErrQueueClosed = Error::sentinel("send on closed queue");

template <class T>
class Queue {
 public:
  explicit Queue(size_t capacity) : capacity_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Adds the item unless the queue is full or closed; tells whether it was added.
  bool trySend(T item) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    cv_.notify_all();
    return true;
  }

  // Waits for room; fails with the context's error, or ErrQueueClosed.
  Status send(const Context& ctx, T item) {
    std::unique_lock lock(mu_);
    Status st = waitFor(ctx, cv_, lock, [&] { return closed_ || items_.size() < capacity_; });
    if (!st) return st;
    if (closed_) return fail(ErrQueueClosed);
    items_.push_back(std::move(item));
    cv_.notify_all();
    return {};
  }

  // Like send, but an ended context always wins: the item is refused with the context's error
  // once the context has ended, also when room appears at the same moment or was there all
  // along. A sender that must send nothing after its context ended uses this.
  Status sendUnlessDone(const Context& ctx, T item) {
    std::unique_lock lock(mu_);
    Status st = waitFor(ctx, cv_, lock, [&] { return closed_ || items_.size() < capacity_; });
    if (auto e = ctx.err()) return fail(*e);
    if (!st) return st;
    if (closed_) return fail(ErrQueueClosed);
    items_.push_back(std::move(item));
    cv_.notify_all();
    return {};
  }

  // The next item; nullopt once the queue is closed and drained; the context's error when it
  // ends first.
  Expected<std::optional<T>> receive(const Context& ctx) {
    std::unique_lock lock(mu_);
    Status st = waitFor(ctx, cv_, lock, [&] { return closed_ || !items_.empty(); });
    if (!st) return fail(st.error());
    return popLocked();
  }

  // The next item without waiting: nullopt when none is there.
  std::optional<T> tryReceive() {
    std::lock_guard lock(mu_);
    return popLocked();
  }

  // Receives no longer wait; items already queued can still be received. Idempotent.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  std::optional<T> popLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    cv_.notify_all();
    return item;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

}  // namespace tamberlow::base
