// The profiler in a real window attached to a record server as a person does it: Ctrl+R, the
// server's address typed into the prompt, Enter; the server's sessions show up with their bars.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <X11/keysym.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/ChildProcess.h"
#include "tests/e2e/ScreenPointer.h"
#include "tests/e2e/Pixels.h"
#include "tests/e2e/PrivateNetwork.h"
#include "tests/e2e/WindowShot.h"

namespace {

const std::string ARTIFACTS = LUMORA_ARTIFACT_DIR;
constexpr int KEEP_ALIVE_MS = 2000;  // how often an attached profiler tells the server it is there

// A free loopback port (bound once and let go: lumora-server takes it a moment later).
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), n);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The real relay on loopback ports: lumora-server, with two synthetic players that played to it
// before the profiler attaches (so it gets them from the history the server holds).
struct RecordServer {
  ChildProcess process;
  int players = 0, serve = 0;
  std::string log;

  bool start(const std::string& log_path, std::string& error) {
    log = log_path;
    players = free_port();
    serve = free_port();
    if (!process.start({LUMORA_SERVER_EXE, "--players", "127.0.0.1:" + std::to_string(players), "--serve",
                        "127.0.0.1:" + std::to_string(serve)},
                       ChildProcess::environment({}), log, log, error))
      return false;
    if (!wait_for_text(log, "Serving profilers on", 60)) {
      error = "lumora-server did not start: " + ChildProcess::read_file(log);
      return false;
    }
    // One after the other, so that they are the server's connections 0 and 1.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--frames", "240", "--fast"},
                                                 std::vector<std::string>{"--frames", "160", "--fast", "--heavy",
                                                                          "--seed", "7"}}) {
      ChildProcess feed;
      std::vector<std::string> argv = {LUMORA_FEED_EXE, "--port", std::to_string(players)};
      argv.insert(argv.end(), args.begin(), args.end());
      if (!feed.start(argv, ChildProcess::environment({}), "/dev/null", "/dev/null", error)) return false;
      int code = -1;
      if (!feed.wait(60, code) || code != 0) {
        error = "lumora-feed failed: " + std::to_string(code);
        return false;
      }
    }
    return wait_for_text(log, "Player 1", 60) && wait_for_text(log, "ended after", 60);
  }
  ~RecordServer() {
    if (process.running()) kill(process.pid(), SIGTERM);
    int code = -1;
    process.wait(30, code);
  }
};

}  // namespace

TEST(AttachEndToEnd, CtrlRTheAddressAndEnterBringTheServersSessions) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (scripts/test.sh starts one)";
  NEEDS_FIXED_PORT(7934);  // the profiler listens for players there as it starts
  std::filesystem::create_directories(ARTIFACTS);
  std::string error;
  RecordServer server;
  ASSERT_TRUE(server.start(ARTIFACTS + "/e2e_attach_server.log", error)) << error;

  const std::string log = ARTIFACTS + "/e2e_attach.log";
  ChildProcess profiler;
  ASSERT_TRUE(profiler.start({LUMORA_MAIN_EXE}, ChildProcess::environment({}), log, log, error)) << error;
  ASSERT_TRUE(wait_for_text(log, "Waiting for FLM on 7934...", 60)) << ChildProcess::read_file(log);
  // Keys go to the window once it is drawn: the hint in its timing pane shows it is.
  {
    WindowShot drawn;
    EXPECT_TRUE(wait_for_shot(drawn, "Lumora", 60, [](const WindowShot& w) {
      return count_near(w, 206, 56, 974, 224, 0xaaaaaa, 24) > 100;
    })) << "the window was never drawn";
  }

  // Ctrl+R opens the prompt with its default address; it is replaced by the server's.
  ASSERT_TRUE(ScreenPointer::key(profiler.pid(), "Lumora", XK_r, false, true, error)) << error;
  // The prompt in the middle of the window, on its dark backdrop. Keys typed before it shows
  // would go to the window behind it: wait until it is drawn.
  auto prompt_shown = [](const WindowShot& w) { return count_near(w, 440, 490, 900, 530, 0x232323, 6) > 3000; };
  {
    WindowShot opened;
    ASSERT_TRUE(wait_for_shot(opened, "Lumora", 60, prompt_shown)) << "no prompt in the middle of the window";
  }
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(ScreenPointer::key(profiler.pid(), "Lumora", XK_BackSpace, false, false, error));
  std::string address = "127.0.0.1:" + std::to_string(server.serve);
  ASSERT_TRUE(ScreenPointer::type(address, error)) << error;
  // With the address typed in, the prompt still there.
  WindowShot typed;
  EXPECT_TRUE(wait_for_shot(typed, "Lumora", 60, prompt_shown)) << "no prompt in the middle of the window";
  if (typed.width()) typed.write_png(ARTIFACTS + "/e2e_attach_prompt.png");
  ASSERT_TRUE(ScreenPointer::key(profiler.pid(), "Lumora", XK_Return, false, false, error)) << error;

  ASSERT_TRUE(wait_for_text(log, "Connecting to host=127.0.0.1, port=" + std::to_string(server.serve), 60))
      << ChildProcess::read_file(log);
  ASSERT_TRUE(wait_for_text(log, "Socket connect succeeded!", 60)) << ChildProcess::read_file(log);
  const auto connected_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_for_text(log, "GUI got new session: s1:0", 60)) << ChildProcess::read_file(log);
  ASSERT_TRUE(wait_for_text(log, "GUI got new session: s1:1", 60)) << ChildProcess::read_file(log);

  // The tiles and bars, once drawn: the prompt gone, the tiles' "from" lines and connected dots,
  // and the first session's timing bars (x 206..974, y 56..224) in the category colours.
  auto timing_colours = [](const WindowShot& w) {
    int colours = 0;
    for (std::uint32_t c : {0x2288CCu, 0x66AA66u, 0xAA4488u}) colours += count_near(w, 206, 56, 974, 224, c, 4) > 30;
    return colours;
  };
  WindowShot shot;
  wait_for_shot(shot, "Lumora", 60, [&](const WindowShot& w) {
    return count_near(w, 440, 490, 900, 530, 0x232323, 6) < 300 && count_near(w, 6, 6, 194, 98, 0x7FA7C9, 40) > 60 &&
           count_near(w, 6, 6, 194, 98, 0x66CC66, 10) > 20 && timing_colours(w) >= 2;
  });
  ASSERT_GT(shot.width(), 0) << "no window";
  shot.write_png(ARTIFACTS + "/e2e_attach.png");
  std::cout << "screenshot: " << ARTIFACTS << "/e2e_attach.png\n";

  EXPECT_LT(count_near(shot, 440, 490, 900, 530, 0x232323, 6), 300) << "the prompt is still there";
  // Two tiles with their "from" line in its blue (x 6..194, y 6..98), the attach control below.
  EXPECT_GT(count_near(shot, 6, 6, 194, 98, 0x7FA7C9, 40), 60) << "no tile says where its session comes from";
  EXPECT_GT(count_near(shot, 6, 6, 194, 98, 0x66CC66, 10), 20) << "no connected dot";
  EXPECT_GE(timing_colours(shot), 2) << "no timing bars";
  EXPECT_EQ(ChildProcess::read_file(log).find("Error, connect failed!"), std::string::npos);
  // Past the first keep-alive the profiler is still attached: the server closes one that sends
  // anything but 4 zero bytes. What is checked here is that time has passed (the keep-alive's
  // period and a little), not that something has been drawn: a busy machine only makes it longer.
  std::this_thread::sleep_until(connected_at + std::chrono::milliseconds(KEEP_ALIVE_MS + 600));
  std::string server_log = ChildProcess::read_file(server.log);
  EXPECT_NE(server_log.find("attached; sending it the"), std::string::npos) << server_log;
  EXPECT_EQ(server_log.find("detached"), std::string::npos) << server_log;

  ASSERT_TRUE(profiler.running());
  kill(profiler.pid(), SIGTERM);
  int code = -1;
  EXPECT_TRUE(profiler.wait(30, code));
  EXPECT_EQ(ChildProcess::read_file(log).find("Sanitizer"), std::string::npos) << ChildProcess::read_file(log);
}
