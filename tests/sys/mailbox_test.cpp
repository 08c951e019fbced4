// Mailboxes: order, blocking and non-blocking reads, and a capacity that holds senders back.
#include "sys/Mailbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "sys/Thread.h"

using namespace std::chrono_literals;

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

  // A thread started with a handle reads what is sent to it, in order.
  std::atomic<int> sum{0};
  sys::ThreadHandle done = sys::Thread::current();
  sys::ThreadHandle worker = sys::Thread::create([&] {
    for (int k = 0; k < 100; ++k) sum += std::any_cast<int>(*sys::Thread::read_message(true)) == k ? 1 : 0;
    done.send(std::string("done"));
  });
  for (int k = 0; k < 100; ++k) worker.send(k);
  ASSERT_TRUE(sys::Thread::current().mailbox().read_for(60s).has_value());
  EXPECT_EQ(sum.load(), 100);
}

TEST(Mailbox, CapacityHoldsSendersBackUntilTheOwnerTakes) {
  sys::Mailbox m;
  m.set_capacity(4);
  std::atomic<int> sent{0};
  std::thread producer([&] {
    for (int k = 0; k < 20; ++k) {
      m.send(k);
      ++sent;
    }
  });
  // Four go in; the fifth waits for room (had it not, all twenty would be in by the time four are).
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (sent.load() < 4 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);  // time for a fifth to go in, were there room
  EXPECT_EQ(sent.load(), 4);
  int next = 0;
  while (next < 20) {
    for (auto& v : m.drain()) EXPECT_EQ(std::any_cast<int>(v), next++);
    std::this_thread::sleep_for(1ms);
  }
  producer.join();
  EXPECT_EQ(sent.load(), 20);
}
