// Quitting the profiler after a flood of short sessions, with players still connected.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/ChildProcess.h"

namespace {

const std::string ARTIFACTS = LUMORA_ARTIFACT_DIR;

bool wait_for_text(const std::string& path, const std::string& text, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (ChildProcess::read_file(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A connection to the profiler's port on loopback; -1 when refused.
int connect_local(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const std::string& bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += std::size_t(n);
  }
  return true;
}

}  // namespace

// Thousands of short sessions, then a quit while some players stream and others sit idle: the
// listener ends and joins every reader before the program's statics go, so the program exits
// with 0 every time (it used to abort now and then with "pure virtual method called").
TEST(QuitEndToEnd, QuittingAfterThousandsOfShortSessionsWithPlayersConnectedEndsCleanly) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (scripts/test.sh starts one)";
  std::filesystem::create_directories(ARTIFACTS);
  const std::string dir = ARTIFACTS + "/quit-after-flood";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // One short stream (two frames) and one long one, written by the synthetic player.
  const std::string short_path = dir + "/short.amf", long_path = dir + "/long.amf";
  ASSERT_EQ(std::system((std::string(LUMORA_FEED_EXE) + " --frames 3 --write " + short_path + " 2>/dev/null").c_str()), 0);
  ASSERT_EQ(std::system((std::string(LUMORA_FEED_EXE) + " --heavy --frames 3000 --write " + long_path + " 2>/dev/null").c_str()),
            0);
  auto slurp = [](const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const std::string short_stream = slurp(short_path), long_stream = slurp(long_path);
  ASSERT_FALSE(short_stream.empty());

  for (int run = 0; run < 3; ++run) {
    const std::string home = dir + "/home-" + std::to_string(run);
    const std::string out = dir + "/out-" + std::to_string(run) + ".log", err = dir + "/err-" + std::to_string(run) + ".log";
    // Before the profiler: should a check fail, it is killed first and these threads then end.
    std::vector<std::jthread> clients, streams;
    ChildProcess p;
    std::string error;
    ASSERT_TRUE(p.start({LUMORA_MAIN_EXE},
                        ChildProcess::environment({"XDG_DATA_HOME", "XDG_CONFIG_HOME"},
                                                  {"XDG_DATA_HOME=" + home + "/data", "XDG_CONFIG_HOME=" + home + "/config"}),
                        out, err, error))
        << error;
    ASSERT_TRUE(wait_for_text(out, "Waiting for FLM on 7934...", 30)) << ChildProcess::read_file(out)
                                                                     << ChildProcess::read_file(err);

    // The flood: 16 clients, 125 short sessions each, one after another.
    std::atomic<int> served{0};
    for (int c = 0; c < 16; ++c)
      clients.emplace_back([&] {
        for (int k = 0; k < 125; ++k) {
          int fd = connect_local(7934);
          if (fd < 0) continue;
          if (send_all(fd, short_stream)) ++served;
          ::close(fd);
        }
      });
    for (auto& t : clients) t.join();
    EXPECT_EQ(served.load(), 2000);
    // Players still there at the quit: some idle after their first bytes, some streaming.
    std::vector<int> idle;
    for (int k = 0; k < 4; ++k) {
      int fd = connect_local(7934);
      ASSERT_GE(fd, 0);
      send_all(fd, short_stream.substr(0, short_stream.size() / 2));
      idle.push_back(fd);
    }
    for (int k = 0; k < 4; ++k)
      streams.emplace_back([&] {
        int fd = connect_local(7934);
        if (fd < 0) return;
        send_all(fd, long_stream);  // ends with an error once the profiler has gone
        ::close(fd);
      });
    // Quit once a good part of the flood has been taken in (its sessions made and recorded).
    ASSERT_TRUE(wait_for_text(out, "FLMReader[1000]", 60)) << ChildProcess::read_file(out).substr(0, 4000);

    ::kill(p.pid(), SIGTERM);  // a window close
    int code = -1;
    ASSERT_TRUE(p.wait(60, code)) << "the profiler did not end";
    EXPECT_EQ(code, 0) << "run " << run << ":\n" << ChildProcess::read_file(err).substr(0, 4000);
    for (auto& t : streams) t.join();
    for (int fd : idle) ::close(fd);
  }
  std::filesystem::remove_all(dir);
}
