// A thread's first-in-first-out message queue, with a blocking and a non-blocking read.
#pragma once
#include <any>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace sys {

class Mailbox {
 public:
  // With a capacity, a sender waits while that many messages are queued: a thread that produces
  // faster than the owner takes is held back instead of filling memory. 0 means no limit.
  void set_capacity(std::size_t capacity);
  // Called after each send, outside the lock, on the sender's thread: lets an owner that waits
  // on something else (an event loop) learn that messages are there. Set it before anyone sends.
  void set_on_send(std::function<void()> on_send) { _on_send = std::move(on_send); }
  void send(std::any message);
  // Blocks until a message is there when `block`; otherwise returns nothing if the queue is empty.
  std::optional<std::any> read(bool block);
  // Waits at most `timeout` for a message.
  std::optional<std::any> read_for(std::chrono::milliseconds timeout);
  // Takes every queued message at once (in order) without blocking.
  std::deque<std::any> drain();

 private:
  std::mutex _mutex;
  std::condition_variable _ready;
  std::condition_variable _room;
  std::deque<std::any> _queue;
  std::size_t _capacity = 0;
  std::function<void()> _on_send;
};

}  // namespace sys
