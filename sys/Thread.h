// Threads that talk only through messages: each has a mailbox, and its handle is what others send to.
#pragma once
#include <any>
#include <functional>
#include <memory>
#include <optional>

#include "sys/Mailbox.h"

namespace sys {

class ThreadHandle {
 public:
  ThreadHandle() = default;
  explicit ThreadHandle(std::shared_ptr<Mailbox> mailbox) : _mailbox(std::move(mailbox)) {}
  void send(std::any message) const { _mailbox->send(std::move(message)); }
  bool valid() const { return static_cast<bool>(_mailbox); }
  Mailbox& mailbox() const { return *_mailbox; }
  bool operator==(const ThreadHandle& other) const { return _mailbox == other._mailbox; }

 private:
  std::shared_ptr<Mailbox> _mailbox;
};

class Thread {
 public:
  // Starts a detached thread running `entry`; the handle reaches its mailbox.
  static ThreadHandle create(std::function<void()> entry);
  // The calling thread's own handle (every thread has a mailbox, the main thread included).
  static ThreadHandle current();
  // Reads the calling thread's own mailbox.
  static std::optional<std::any> read_message(bool block);
  // Names the calling thread for the system's tools (top -H, /proc/PID/task/*/comm, debuggers);
  // at most 15 characters are kept.
  static void set_name(const char* name);
};

}  // namespace sys
