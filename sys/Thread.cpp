/*
 * Ties each thread to a mailbox through a thread-local pointer shared with its handles. A handle
 * therefore keeps the mailbox alive after its thread has ended.
 */
#include "sys/Thread.h"

#include <pthread.h>

#include <string>
#include <thread>

namespace sys {
namespace {
thread_local std::shared_ptr<Mailbox> t_mailbox;

std::shared_ptr<Mailbox>& own_mailbox() {
  // Reached on threads that create() did not start, such as the main one.
  if (!t_mailbox) t_mailbox = std::make_shared<Mailbox>();
  return t_mailbox;
}
}  // namespace

ThreadHandle Thread::create(std::function<void()> entry) {
  auto mailbox = std::make_shared<Mailbox>();
  std::thread([mailbox, entry = std::move(entry)]() mutable {
    // Set before entry runs, so messages sent early are found there.
    t_mailbox = mailbox;
    entry();
  }).detach();
  return ThreadHandle(mailbox);
}

ThreadHandle Thread::current() { return ThreadHandle(own_mailbox()); }

std::optional<std::any> Thread::read_message(bool block) { return own_mailbox()->read(block); }

void Thread::set_name(const char* name) {
#if defined(__linux__)
  // Linux refuses a longer name outright, so it is cut first.
  pthread_setname_np(pthread_self(), std::string(name).substr(0, 15).c_str());
#elif defined(__APPLE__)
  pthread_setname_np(name);
#else
  (void)name;
#endif
}

}  // namespace sys
