// The profiler in a real window: two synthetic players connect at once and fill it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>

#include "tests/e2e/Pixels.h"
#include "tests/e2e/PrivateNetwork.h"
#include "tests/e2e/WindowShot.h"

extern char** environ;

namespace {

const std::string ARTIFACTS = LUMORA_ARTIFACT_DIR;

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The profiler as a child process with its log in a file; ended by its own pid only.
struct Profiler {
  pid_t pid = -1;
  bool start(const std::string& log_path) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    char* argv[] = {const_cast<char*>(LUMORA_MAIN_EXE), nullptr};
    int rc = posix_spawn(&pid, LUMORA_MAIN_EXE, &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0;
  }
  // Asks it to end (a window close); true when it did so by itself (within a generous limit: a
  // sanitizer build on a busy machine takes its time).
  bool stop() {
    if (pid <= 0) return true;
    kill(pid, SIGTERM);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < limit) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
    return false;
  }
  ~Profiler() { stop(); }
};

}  // namespace

TEST(ProfilerEndToEnd, TwoConcurrentSessionsFillTheWindow) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (scripts/test.sh starts one)";
  std::filesystem::create_directories(ARTIFACTS);
  const std::string log_path = ARTIFACTS + "/e2e_lumoraMain.log";
  const std::string shot_path = ARTIFACTS + "/e2e_two_sessions.png";

  NEEDS_FIXED_PORT(7934);  // the players' port, where lumora-feed connects
  Profiler p;
  ASSERT_TRUE(p.start(log_path));
  ASSERT_TRUE(wait_for_text(log_path, "Waiting for FLM on 7934...", 60)) << read_file(log_path);

  // Before any player: the hint in the timing pane says where to connect.
  {
    WindowShot waiting;
    auto hint_shown = [](const WindowShot& w) { return count_near(w, 206, 56, 974, 224, 0xaaaaaa, 24) > 100; };
    bool shown = wait_for_shot(waiting, "Lumora", 60, hint_shown);
    if (waiting.width()) waiting.write_png(ARTIFACTS + "/e2e_waiting.png");
    EXPECT_TRUE(shown) << "no hint in the timing pane";
  }

  std::string feed = std::string(LUMORA_FEED_EXE) + " --sessions 2 --frames 1200 --fast >/dev/null";
  ASSERT_EQ(std::system(feed.c_str()), 0);
  ASSERT_TRUE(wait_for_text(log_path, "GUI got new session: 0", 60)) << read_file(log_path);
  ASSERT_TRUE(wait_for_text(log_path, "GUI got new session: 1", 60)) << read_file(log_path);
  std::string log = read_file(log_path);
  EXPECT_NE(log.find("Starting FLMReader[0]..."), std::string::npos);
  EXPECT_NE(log.find("Starting FLMReader[1]..."), std::string::npos);
  EXPECT_NE(log.find("Set name: 0, "), std::string::npos);

  // The overview strip lit over most of its width: columns that differ from the strip's empty
  // right end.
  auto lit_columns = [](const WindowShot& w) {
    int lit = 0;
    for (int x = 206; x < 1274; ++x) {
      bool any = false;
      for (int y = 8; y < 42 && !any; ++y) any = channel_gap(w.pixel(x, y), w.pixel(1272, y)) > 24;
      lit += any;
    }
    return lit;
  };
  const int lit_enough = 1068 * 6 / 10;
  // The window draws what arrived (and squeezes the overview) at its own pace: the picture is
  // judged once the overview is filled, or when a generous limit has passed.
  WindowShot shot;
  wait_for_shot(shot, "Lumora", 60, [&](const WindowShot& w) {
    return w.width() == 1280 && lit_columns(w) > lit_enough &&
           count_color(w, 206, 56, 974, 224, 0x2288CC) > 200;
  });
  ASSERT_GT(shot.width(), 0) << "no window";
  shot.write_png(shot_path);
  ASSERT_EQ(shot.width(), 1280);
  ASSERT_EQ(shot.height(), 1024);

  // Two tiles at the top of the session list (below the frame-rate counter's strip), brighter
  // than the list's backdrop below them.
  const int top = 20 + 6;
  std::uint32_t empty = shot.pixel(185, top + 46 * 3 + 21);
  EXPECT_GT(brightness(shot.pixel(185, top + 21)), brightness(empty) + 20);
  EXPECT_GT(brightness(shot.pixel(185, top + 46 + 21)), brightness(empty) + 20);
  // No third tile: below the two only the attach control (22 high), then the backdrop.
  EXPECT_LT(channel_gap(shot.pixel(185, top + 46 * 2 + 32), empty), 6);

  // Timing bars in the category colours inside the timing pane.
  const std::uint32_t timing[] = {0x2288CC, 0x66AA66, 0xCCCC66, 0xDD5522, 0xAA4488};
  int timing_colours = 0;
  for (auto c : timing) timing_colours += count_color(shot, 206, 56, 974, 224, c) > 20;
  EXPECT_GE(timing_colours, 3);
  EXPECT_GT(count_color(shot, 206, 56, 974, 224, 0x2288CC), 200);  // ActionScript

  // Memory bars in the memory pane.
  const std::uint32_t memory[] = {0x227788, 0x22AA99, 0x119944, 0x11CC77, 0x667755};
  int memory_colours = 0;
  for (auto c : memory) memory_colours += count_color(shot, 206, 236, 974, 404, c) > 20;
  EXPECT_GE(memory_colours, 2);

  // The overview strip is lit over most of its width.
  const int lit = lit_columns(shot);
  EXPECT_GT(lit, lit_enough) << "lit columns: " << lit;
  std::cout << "screenshot: " << shot_path << "\n";

  EXPECT_TRUE(p.stop());
  // A sanitizer build reports what it found into the same log.
  EXPECT_EQ(read_file(log_path).find("Sanitizer"), std::string::npos) << read_file(log_path);
}

TEST(ProfilerEndToEnd, PortHeldByAnotherProgramIsShownAndTheProfilerRuns) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (scripts/test.sh starts one)";
  std::filesystem::create_directories(ARTIFACTS);
  const std::string log_path = ARTIFACTS + "/e2e_port_held.log";

  // Another program on the machine may hold the port, or a test beside this one: in a network
  // of its own, only this test holds it.
  if (!private_network()) GTEST_SKIP() << "needs a network of its own to hold port 7934: " << private_network_failure();
  // This test holds the port, as another program would.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Connections an earlier test's profiler ended may linger on the port (TIME_WAIT): they hold
  // no listener, and another program's bind is refused only by one.
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(7934);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << "port 7934 is taken already";
  ASSERT_EQ(listen(fd, 1), 0);

  Profiler p;
  ASSERT_TRUE(p.start(log_path));
  EXPECT_TRUE(wait_for_text(log_path, "Could not listen for FLM on 7934", 60)) << read_file(log_path);
  // The message, in its warning colour, in the timing pane.
  WindowShot shot;
  auto warned = [](const WindowShot& w) { return count_near(w, 206, 56, 974, 224, 0xff7766, 40) > 100; };
  bool shown = wait_for_shot(shot, "Lumora", 60, warned);
  ASSERT_GT(shot.width(), 0) << "no window";
  shot.write_png(ARTIFACTS + "/e2e_port_held.png");
  EXPECT_TRUE(shown) << "no warning in the timing pane";
  EXPECT_TRUE(p.stop());  // still running, and ends when asked
  close(fd);
}
