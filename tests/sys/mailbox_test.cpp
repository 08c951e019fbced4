// Mailboxes: order, blocking and non-blocking reads, and a capacity that holds senders back.
#include "sys/Mailbox.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "sys/Thread.h"

using namespace std::chrono_literals;

namespace {

// The scheduler's state letter of one of this process's threads ('S': asleep, waiting for something).
char thread_state(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

}  // namespace

TEST(Mailbox, FifoWithBlockingAndNonBlockingReads) {
  sys::Mailbox m;
  EXPECT_FALSE(m.read(false).has_value());
  EXPECT_FALSE(m.read_for(10ms).has_value());
  for (int k = 0; k < 3; ++k) m.send(k);
  EXPECT_EQ(std::any_cast<int>(*m.read(true)), 0);
  EXPECT_EQ(std::any_cast<int>(*m.read(false)), 1);
  auto rest = m.drain();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(std::any_cast<int>(rest[0]), 2);

  // A thread started with a handle reads what is sent to it, in order. The worker is detached and
  // may still be inside its last send when this test has ended, so it holds its own copies of
  // what it touches then: the handle it answers to (which keeps that mailbox alive) and the count.
  auto sum = std::make_shared<std::atomic<int>>(0);
  sys::ThreadHandle done = sys::Thread::current();
  sys::ThreadHandle worker = sys::Thread::create([done, sum] {
    for (int k = 0; k < 100; ++k) *sum += std::any_cast<int>(*sys::Thread::read_message(true)) == k ? 1 : 0;
    done.send(std::string("done"));
  });
  for (int k = 0; k < 100; ++k) worker.send(k);
  ASSERT_TRUE(sys::Thread::current().mailbox().read_for(60s).has_value());
  EXPECT_EQ(sum->load(), 100);
}

TEST(Mailbox, CapacityHoldsSendersBackUntilTheOwnerTakes) {
  sys::Mailbox m;
  m.set_capacity(4);
  std::atomic<int> sent{0};
  std::atomic<pid_t> sender{0};
  std::thread producer([&] {
    sender = static_cast<pid_t>(syscall(SYS_gettid));
    for (int k = 0; k < 20; ++k) {
      m.send(k);
      ++sent;
    }
  });
  // Four go in; the fifth waits for room: the sender is found asleep with four sent (had it not
  // waited, it would have sent all twenty and ended).
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (sent.load() < 20 && std::chrono::steady_clock::now() < limit &&
         !(sent.load() == 4 && sender != 0 && thread_state(sender) == 'S'))
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(sent.load(), 4);
  int next = 0;
  while (next < 20) {
    for (auto& v : m.drain()) EXPECT_EQ(std::any_cast<int>(v), next++);
    std::this_thread::sleep_for(1ms);
  }
  producer.join();
  EXPECT_EQ(sent.load(), 20);
}
