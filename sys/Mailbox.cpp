/*
 * Passes messages between threads through one locked queue. Senders wait on _room while the queue
 * is full, readers wait on _ready while it is empty, and each side wakes the other after letting
 * go of the lock.
 */
#include "sys/Mailbox.h"

namespace sys {

void Mailbox::set_capacity(std::size_t capacity) {
  {
    std::lock_guard lock(_mutex);
    _capacity = capacity;
  }
  // All of them, since a larger limit may make room for several waiting senders; a smaller one
  // drops nothing already queued.
  _room.notify_all();
}

void Mailbox::send(std::any message) {
  {
    std::unique_lock lock(_mutex);
    _room.wait(lock, [this] { return _capacity == 0 || _queue.size() < _capacity; });
    _queue.push_back(std::move(message));
  }
  _ready.notify_one();
  if (_on_send) _on_send();
}

std::optional<std::any> Mailbox::read(bool block) {
  std::unique_lock lock(_mutex);
  if (block) {
    _ready.wait(lock, [this] { return !_queue.empty(); });
  } else if (_queue.empty()) {
    return std::nullopt;
  }
  std::any message = std::move(_queue.front());
  _queue.pop_front();
  lock.unlock();
  _room.notify_one();
  return message;
}

std::optional<std::any> Mailbox::read_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(_mutex);
  if (!_ready.wait_for(lock, timeout, [this] { return !_queue.empty(); })) return std::nullopt;
  std::any message = std::move(_queue.front());
  _queue.pop_front();
  lock.unlock();
  _room.notify_one();
  return message;
}

std::deque<std::any> Mailbox::drain() {
  std::deque<std::any> out;
  {
    std::lock_guard lock(_mutex);
    out.swap(_queue);
  }
  // Many places may have come free at once, where a read frees one.
  _room.notify_all();
  return out;
}

}  // namespace sys
