// A thread's first-in-first-out message queue, with a blocking and a non-blocking read.
#pragma once
#include <any>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace sys {

class Mailbox {
 public:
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
  std::deque<std::any> _queue;
};

}  // namespace sys
