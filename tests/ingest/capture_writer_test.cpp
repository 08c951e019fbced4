// A capture's writer that cannot keep up holds the appending reader back instead of letting what
// waits to be written fill memory; once the disk takes bytes again, every byte arrives in order.
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "TestSupport.h"
#include "ingest/CaptureFile.h"

using namespace testing_support;
using ingest::CaptureFile;

namespace {

// The descriptor this process holds open on `path`, -1 when none.
int descriptor_of(const std::string& path) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec) == path) return std::stoi(e.path().filename().string());
  }
  return -1;
}

// The scheduler's state letter of one of this process's threads ('S': asleep, waiting for something).
char thread_state(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

std::uint8_t pattern(std::uint64_t i) { return static_cast<std::uint8_t>(i * 7 % 251); }

}  // namespace

// The capture's file is swapped for a pipe nobody reads: the writer thread blocks in write() as a
// stalled disk would. Appending then stops a few megabytes ahead, asleep, far short of the stream.
TEST(CaptureWriter, AStalledDiskHoldsTheStreamBack) {
  TempDir dir;
  const std::string path = dir.file("stalled.amf");
  CaptureFile capture = CaptureFile::create(path);
  const int fd = descriptor_of(path);
  ASSERT_GE(fd, 0);
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  ASSERT_GE(dup2(pipe_fds[1], fd), 0);
  ::close(pipe_fds[1]);

  constexpr std::uint64_t STREAM = std::uint64_t(96) << 20;
  constexpr std::size_t CHUNK = 256 * 1024;
  // Behind by more than this, the writer is not holding the reader back (the writer's own limit is
  // a few megabytes; this leaves room for what the pipe and one piece hold).
  constexpr std::uint64_t HELD_BACK_BY = std::uint64_t(16) << 20;
  std::atomic<std::uint64_t> appended{0};
  std::atomic<pid_t> appender{0};
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    appender = static_cast<pid_t>(syscall(SYS_gettid));
    std::vector<std::uint8_t> chunk(CHUNK);
    for (std::uint64_t at = 0; at < STREAM; at += CHUNK) {
      for (std::size_t i = 0; i < CHUNK; ++i) chunk[i] = pattern(at + i);
      if (!capture.append(chunk.data(), CHUNK)) break;
      appended = at + CHUNK;
    }
    done = true;
  });

  // Until the feeder is through or asleep with nothing appended since the last look.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::uint64_t seen = ~std::uint64_t(0);
  bool asleep = false;
  while (!done && std::chrono::steady_clock::now() < limit) {
    std::uint64_t now = appended;
    bool sleeping = appender != 0 && thread_state(appender) == 'S';
    if (sleeping && asleep && now == seen) break;
    asleep = sleeping;
    seen = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::uint64_t held = appended;
  EXPECT_FALSE(done) << "the whole stream was taken while nothing reached the disk";
  EXPECT_LE(held, HELD_BACK_BY);

  // The disk takes bytes again: the stream goes on, and the file gets every byte in order.
  std::uint64_t got = 0, wrong = 0;
  std::vector<std::uint8_t> buf(1 << 16);
  while (got < STREAM) {
    pollfd p{pipe_fds[0], POLLIN, 0};
    if (poll(&p, 1, 60000) <= 0) break;
    ssize_t n = ::read(pipe_fds[0], buf.data(), buf.size());
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) wrong += buf[std::size_t(i)] != pattern(got + std::uint64_t(i));
    got += std::uint64_t(n);
  }
  feeder.join();
  EXPECT_EQ(got, STREAM);
  EXPECT_EQ(wrong, 0u);
  EXPECT_FALSE(capture.failed()) << capture.error();
  capture.close();
  ::close(pipe_fds[0]);
}
