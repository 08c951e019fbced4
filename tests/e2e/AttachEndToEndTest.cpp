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

#include "ingest/FLMReader.h"
#include "sys/FileSource.h"
#include "tests/e2e/ChildProcess.h"
#include "tests/e2e/ScreenPointer.h"
#include "tests/e2e/WindowShot.h"

namespace {

const std::string ARTIFACTS = LUMORA_ARTIFACT_DIR;

bool wait_for(const std::string& path, const std::string& line, int seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (ChildProcess::read_file(path).find(line) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

int gap(std::uint32_t a, std::uint32_t b) {
  int m = 0;
  for (int s : {0, 8, 16}) m = std::max(m, std::abs(int((a >> s) & 255) - int((b >> s) & 255)));
  return m;
}

int near(const WindowShot& shot, int x0, int y0, int x1, int y1, std::uint32_t color, int tolerance) {
  int n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) n += gap(shot.pixel(x, y), color) <= tolerance;
  return n;
}

// The frame records the profiler's own reader makes of a capture, as connection `inst_id`.
std::vector<std::string> records_of(const std::string& capture, std::int32_t inst_id) {
  std::vector<std::string> out;
  sys::FileSource source(capture);
  ingest::FLMReader reader(source, inst_id, [&](std::string&& r) { out.push_back(std::move(r)); });
  reader.run();
  return out;
}

// A record server the profiler can attach to: it takes one profiler on a free loopback port,
// sends it every record in the wire format (a 4-byte little-endian length, then the JSON) and
// counts the keep-alive bytes the profiler sends back. This is the one piece to swap for the
// real relay (lumora-server fed by lumora-feed --replay) when that is on hand.
class RecordServer {
 public:
  virtual ~RecordServer() = default;
  virtual int port() const = 0;
  virtual std::size_t keep_alive_bytes() const = 0;
  virtual bool keep_alive_only_zeros() const = 0;
};

class InProcessRelay : public RecordServer {
 public:
  explicit InProcessRelay(std::vector<std::string> records) : _records(std::move(records)) {
    _listen = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(_listen, reinterpret_cast<sockaddr*>(&a), n) != 0 || ::listen(_listen, 4) != 0)
      throw std::runtime_error("relay: cannot listen");
    ::getsockname(_listen, reinterpret_cast<sockaddr*>(&a), &n);
    _port = ntohs(a.sin_port);
    _thread = std::thread([this] { serve(); });
  }
  ~InProcessRelay() override {
    _stop = true;
    _thread.join();
    ::close(_listen);
  }
  int port() const override { return _port; }
  std::size_t keep_alive_bytes() const override { return _received; }
  bool keep_alive_only_zeros() const override { return !_nonzero; }

 private:
  void serve() {
    int fd = -1;
    while (!_stop && fd < 0) {
      pollfd p{_listen, POLLIN, 0};
      if (::poll(&p, 1, 100) == 1) fd = ::accept(_listen, nullptr, nullptr);
    }
    if (fd < 0) return;
    std::string wire;
    for (const auto& r : _records) {
      auto len = static_cast<std::uint32_t>(r.size());
      for (int i = 0; i < 4; ++i) wire.push_back(char((len >> (8 * i)) & 0xFF));
      wire += r;
    }
    for (std::size_t at = 0; at < wire.size() && !_stop;) {
      ssize_t n = ::send(fd, wire.data() + at, wire.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += std::size_t(n);
    }
    char buf[256];
    while (!_stop) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i)
        if (buf[i] != 0) _nonzero = true;
      _received += std::size_t(n);
    }
    ::close(fd);
  }

  std::vector<std::string> _records;
  int _listen = -1, _port = 0;
  std::thread _thread;
  std::atomic<bool> _stop{false};
  std::atomic<std::size_t> _received{0};
  std::atomic<bool> _nonzero{false};
};

// The server for this test: two players' captures, as the relay would hold them.
std::unique_ptr<RecordServer> start_record_server(const std::vector<std::string>& captures) {
  std::vector<std::string> records;
  for (std::size_t i = 0; i < captures.size(); ++i) {
    auto r = records_of(captures[i], static_cast<std::int32_t>(i));
    records.insert(records.end(), r.begin(), r.end());
  }
  return std::make_unique<InProcessRelay>(std::move(records));
}

bool make_capture(const std::vector<std::string>& args, const std::string& path, std::string& error) {
  ChildProcess feed;
  std::vector<std::string> argv = {LUMORA_FEED_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("--write");
  argv.push_back(path);
  if (!feed.start(argv, ChildProcess::environment({}), "/dev/null", "/dev/null", error)) return false;
  int code = -1;
  if (!feed.wait(60, code) || code != 0) {
    error = "lumora-feed --write failed: " + std::to_string(code);
    return false;
  }
  return true;
}

}  // namespace

TEST(AttachEndToEnd, CtrlRTheAddressAndEnterBringTheServersSessions) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (scripts/test.sh starts one)";
  std::filesystem::create_directories(ARTIFACTS);
  std::string error;
  // The captures live only as long as the test.
  const auto scratch = std::filesystem::temp_directory_path() / ("lumora-attach-" + std::to_string(::getpid()));
  std::filesystem::create_directories(scratch);
  struct Remove {
    std::filesystem::path p;
    ~Remove() { std::filesystem::remove_all(p); }
  } remove_scratch{scratch};
  const std::string light = (scratch / "light.amf").string(), heavy = (scratch / "heavy.amf").string();
  ASSERT_TRUE(make_capture({"--frames", "240", "--fast"}, light, error)) << error;
  ASSERT_TRUE(make_capture({"--frames", "160", "--fast", "--heavy", "--seed", "7"}, heavy, error)) << error;
  std::unique_ptr<RecordServer> server = start_record_server({light, heavy});

  const std::string log = ARTIFACTS + "/e2e_attach.log";
  ChildProcess profiler;
  ASSERT_TRUE(profiler.start({LUMORA_MAIN_EXE}, ChildProcess::environment({}), log, log, error)) << error;
  ASSERT_TRUE(wait_for(log, "Waiting for FLM on 7934...", 20)) << ChildProcess::read_file(log);
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));

  // Ctrl+R opens the prompt with its default address; it is replaced by the server's.
  ASSERT_TRUE(ScreenPointer::key(profiler.pid(), "Lumora", XK_r, false, true, error)) << error;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(ScreenPointer::key(profiler.pid(), "Lumora", XK_BackSpace, false, false, error));
  std::string address = "127.0.0.1:" + std::to_string(server->port());
  ASSERT_TRUE(ScreenPointer::type(address, error)) << error;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The prompt in the middle of the window, on its dark backdrop, with the address typed in.
  WindowShot typed;
  ASSERT_TRUE(typed.take("Lumora", error)) << error;
  typed.write_png(ARTIFACTS + "/e2e_attach_prompt.png");
  EXPECT_GT(near(typed, 440, 490, 900, 530, 0x232323, 6), 3000) << "no prompt in the middle of the window";
  ASSERT_TRUE(ScreenPointer::key(profiler.pid(), "Lumora", XK_Return, false, false, error)) << error;

  ASSERT_TRUE(wait_for(log, "Connecting to host=127.0.0.1, port=" + std::to_string(server->port()), 10))
      << ChildProcess::read_file(log);
  ASSERT_TRUE(wait_for(log, "Socket connect succeeded!", 10)) << ChildProcess::read_file(log);
  ASSERT_TRUE(wait_for(log, "GUI got new session: s1:0", 10)) << ChildProcess::read_file(log);
  ASSERT_TRUE(wait_for(log, "GUI got new session: s1:1", 10)) << ChildProcess::read_file(log);
  // Past the first keep-alive, and time for the tiles and bars to be drawn.
  std::this_thread::sleep_for(std::chrono::milliseconds(2600));

  WindowShot shot;
  ASSERT_TRUE(shot.take("Lumora", error)) << error;
  shot.write_png(ARTIFACTS + "/e2e_attach.png");
  std::cout << "screenshot: " << ARTIFACTS << "/e2e_attach.png\n";

  EXPECT_LT(near(shot, 440, 490, 900, 530, 0x232323, 6), 300) << "the prompt is still there";
  // Two tiles with their "from" line in its blue (x 6..194, y 6..98), the attach control below.
  EXPECT_GT(near(shot, 6, 6, 194, 98, 0x7FA7C9, 40), 60) << "no tile says where its session comes from";
  EXPECT_GT(near(shot, 6, 6, 194, 98, 0x66CC66, 10), 20) << "no connected dot";
  // The first session's timing bars (x 206..974, y 56..224) in the category colours.
  int colours = 0;
  for (std::uint32_t c : {0x2288CCu, 0x66AA66u, 0xAA4488u}) colours += near(shot, 206, 56, 974, 224, c, 4) > 30;
  EXPECT_GE(colours, 2) << "no timing bars";
  EXPECT_EQ(ChildProcess::read_file(log).find("Error, connect failed!"), std::string::npos);
  EXPECT_GE(server->keep_alive_bytes(), 4u);
  EXPECT_EQ(server->keep_alive_bytes() % 4, 0u);
  EXPECT_TRUE(server->keep_alive_only_zeros());

  ASSERT_TRUE(profiler.running());
  kill(profiler.pid(), SIGTERM);
  int code = -1;
  EXPECT_TRUE(profiler.wait(5, code));
  EXPECT_EQ(ChildProcess::read_file(log).find("Sanitizer"), std::string::npos) << ChildProcess::read_file(log);
}
