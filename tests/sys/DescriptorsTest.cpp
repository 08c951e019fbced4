// The descriptor limit raised at start, and peers that never speak closed after a while.
#include "sys/Descriptors.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "sys/TcpServer.h"
#include "sys/TcpStream.h"

TEST(Descriptors, TheSoftLimitIsRaisedToTheHardOne) {
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  if (now.rlim_max != RLIM_INFINITY && now.rlim_max < 200) GTEST_SKIP() << "hard limit too low to lower the soft one";
  // In a child: the test's own limit stays as it is.
  pid_t pid = fork();
  if (pid == 0) {
    rlimit low = now;
    low.rlim_cur = 100;
    if (setrlimit(RLIMIT_NOFILE, &low) != 0) _exit(77);
    std::uint64_t got = sys::Descriptors::raise_soft_limit(1u << 20);
    rlimit after{};
    getrlimit(RLIMIT_NOFILE, &after);
    std::uint64_t want = now.rlim_max == RLIM_INFINITY ? (1u << 20) : std::min<std::uint64_t>(now.rlim_max, 1u << 20);
    _exit(got == want && after.rlim_cur == want ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot lower the limit";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(TcpStream, APeerThatSendsNothingIsClosedAndOneThatSpokeMayPause) {
  sys::TcpServer server;
  server.listen("127.0.0.1", 0, sys::TcpServer::MAX_BACKLOG);
  const auto limit = std::chrono::milliseconds(200);
  // Silent from the start: its first read ends the stream once the limit has passed.
  sys::TcpStream silent_peer = sys::TcpStream::connect("127.0.0.1", server.port());
  sys::TcpStream silent = server.accept();
  silent.close_if_silent_for(limit);
  std::uint8_t buf[16];
  EXPECT_EQ(silent.read_some(buf, sizeof buf), 0u);
  EXPECT_TRUE(silent.closed_as_silent());
  EXPECT_FALSE(silent.is_open());

  // Spoke once, then pauses for longer than the limit: still open, and its next bytes arrive.
  sys::TcpStream player_peer = sys::TcpStream::connect("127.0.0.1", server.port());
  sys::TcpStream player = server.accept();
  player.close_if_silent_for(limit);
  player_peer.write_all("a");
  ASSERT_EQ(player.read_some(buf, sizeof buf), 1u);
  std::thread later([&] {
    std::this_thread::sleep_for(limit * 3);  // a pause longer than the limit, not a wait for a result
    player_peer.write_all("b");
  });
  EXPECT_EQ(player.read_some(buf, sizeof buf), 1u);
  later.join();
  EXPECT_EQ(buf[0], 'b');
  EXPECT_FALSE(player.closed_as_silent());
}
