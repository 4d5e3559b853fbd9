// KOLMChannel<T>: values passed between fibers and plain threads in arrival
// order, either through a bounded queue (capacity > 0) or by hand-over
// (capacity 0: a sender waits until a receiver has taken its value).
// Thread-safe: any number of senders and receivers; one mutex guards all.
#pragma once

#include <cstdint>
#include <deque>
#include <utility>

#include "kolm/runtime/mutex.h"
#include "kolm/runtime/status.h"

class KOLMChannelTests;

template <typename T>
class KOLMChannel {
 public:
  explicit KOLMChannel(uint64_t capacity = 0) : capacity_(capacity) {}
  // REQUIRES: nobody waits on the channel.
  ~KOLMChannel() = default;
  KOLMChannel(const KOLMChannel&) = delete;
  KOLMChannel& operator=(const KOLMChannel&) = delete;

  // Queues `value`; waits for room (bounded) or until a receiver has taken it
  // (hand-over). After Close the value is dropped without a word.
  void Send(T value);
  // TSK_OK with the oldest value in *out; TSK_WOULD_BLOCK when empty, open and
  // not `blocking`; TSK_CLOSED when empty and closed.
  TSK_ReturnStatus RecvInt(T* out, bool blocking);
  // Wakes every sender and receiver; queued values can still be received.
  void Close();

  // A flag for the channel's user, who guards it; the channel never reads it.
  bool UserMark() const { return userMark_; }
  void SetUserMark(bool mark) { userMark_ = mark; }

 private:
  friend class KOLMChannelTests;

  void SendBounded(T&& value);
  void SendHandOver(T&& value);

  const uint64_t capacity_;
  std::deque<T> queue_;  // oldest first
  KOLMMutex mutex_;
  KOLMCond notEmpty_;  // receivers
  KOLMCond notFull_;   // senders: for room, or for their hand-over
  bool closed_ = false;
  bool userMark_ = false;
};

template <typename T>
void KOLMChannel<T>::Send(T value) {
  if (capacity_ == 0) {
    SendHandOver(std::move(value));
  } else {
    SendBounded(std::move(value));
  }
}

template <typename T>
void KOLMChannel<T>::SendBounded(T&& value) {
  KOLMMutexGuard g(mutex_);
  while (queue_.size() >= capacity_) {
    if (closed_) {
      return;
    }
    notFull_.Wait(&mutex_);
  }
  if (closed_) {
    return;
  }
  queue_.push_back(std::move(value));
  // Receivers wait only on an empty queue.
  if (queue_.size() == 1) {
    notEmpty_.Broadcast(&mutex_);
  }
}

template <typename T>
void KOLMChannel<T>::SendHandOver(T&& value) {
  KOLMMutexGuard g(mutex_);
  while (!queue_.empty()) {
    if (closed_) {
      return;
    }
    notFull_.Wait(&mutex_);
  }
  if (closed_) {
    return;
  }
  queue_.push_back(std::move(value));
  notEmpty_.Signal(&mutex_);
  // Only our value can be queued now, so the first receive after this takes
  // it; the wake-up of that receive (or of Close) ends the hand-over.
  notFull_.Wait(&mutex_);
}

template <typename T>
TSK_ReturnStatus KOLMChannel<T>::RecvInt(T* out, bool blocking) {
  KOLMMutexGuard g(mutex_);
  while (queue_.empty()) {
    if (closed_) {
      return TSK_CLOSED;
    }
    if (!blocking) {
      return TSK_WOULD_BLOCK;
    }
    notEmpty_.Wait(&mutex_);
  }
  const bool wasFull = queue_.size() == capacity_;
  *out = std::move(queue_.front());
  queue_.pop_front();
  if (capacity_ == 0 || wasFull) {
    notFull_.Broadcast(&mutex_);
  }
  return TSK_OK;
}

template <typename T>
void KOLMChannel<T>::Close() {
  KOLMMutexGuard g(mutex_);
  closed_ = true;
  notFull_.Broadcast(&mutex_);
  notEmpty_.Broadcast(&mutex_);
}
