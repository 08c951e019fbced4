// Captures and the real profiler in a window: a capture named on the command line opens as a
// session; a profiler killed in the middle of a stream leaves a capture that opens with every whole
// frame and is offered again at the next start; a full disk stops only the recording.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ingest/CaptureFile.h"
#include "ingest/CaptureFolder.h"
#include "ingest/FLMReader.h"
#include "sys/MemorySource.h"
#include "tests/e2e/ChildProcess.h"
#include "tests/e2e/Pixels.h"
#include "tests/e2e/PrivateNetwork.h"
#include "tests/e2e/WindowShot.h"
#include "tools/feed/StreamGenerator.h"

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

const std::string ARTIFACTS = LUMORA_ARTIFACT_DIR;

// A folder of the test's own, for the profiler's data and settings.
struct TempHome {
  std::string dir;
  TempHome() {
    std::string pattern = (fs::temp_directory_path() / "lumora-e2e-capture-XXXXXX").string();
    if (mkdtemp(pattern.data())) dir = pattern;
  }
  ~TempHome() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::vector<std::string> env() const {
    return ChildProcess::environment({"XDG_DATA_HOME", "XDG_CONFIG_HOME"},
                                     {"XDG_DATA_HOME=" + dir + "/data", "XDG_CONFIG_HOME=" + dir + "/config"});
  }
  std::string captures() const { return dir + "/data/lumora/captures"; }
};

// The profiler's records of some bytes, as a capture or a live connection gives them.
std::vector<std::string> records_of(const Bytes& bytes) {
  std::vector<std::string> out;
  sys::MemorySource src(bytes);
  ingest::FLMReader reader(src, 0, [&](std::string&& r) { out.push_back(std::move(r)); });
  reader.run();
  return out;
}
std::vector<std::string> records_of_capture(const std::string& path) {
  std::vector<std::string> out;
  ingest::CaptureFile file = ingest::CaptureFile::open(path);
  ingest::FLMReader reader(file, 0, [&](std::string&& r) { out.push_back(std::move(r)); });
  reader.run();
  return out;
}

// A player connected to the profiler on 7934, sending what it is given.
struct Player {
  int fd = -1;
  bool connect() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(7934);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  bool send(const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }
  // Ends with a reset, not a close: the profiler died first, and answering its close with ours
  // would leave port 7934 waiting (TIME_WAIT) for a minute, unbindable by the next test.
  ~Player() {
    if (fd < 0) return;
    linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd);
  }
};

// Pixels of the region that are not the panes' dark greys: bars, text.
int count_bright(const WindowShot& s, int x0, int y0, int x1, int y1) {
  int n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      std::uint32_t c = s.pixel(x, y);
      int r = (c >> 16) & 255, g = (c >> 8) & 255, b = c & 255;
      n += std::max({r, g, b}) - std::min({r, g, b}) > 40;
    }
  return n;
}

// The tile's second line holds a note in this colour (why recording stopped).
constexpr std::uint32_t NOTE_COLOR = 0xE08866;

// A picture of the window once `done` holds for it (or a generous limit has passed, leaving the
// last one for the checks to fail on), written as `name`; false when there was no window at all.
template <class Done>
bool shoot_when(const std::string& name, WindowShot& shot, Done&& done) {
  wait_for_shot(shot, "Lumora", 60, done);
  if (!shot.width()) {
    ADD_FAILURE() << "no window";
    return false;
  }
  shot.write_png(ARTIFACTS + "/" + name);
  return true;
}

}  // namespace

TEST(CaptureEndToEnd, ACaptureNamedOnTheCommandLineOpensAsASession) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (scripts/test.sh starts one)";
  fs::create_directories(ARTIFACTS);
  TempHome home;
  const std::string capture = home.dir + "/game capture.amf";
  std::string write = std::string(LUMORA_FEED_EXE) + " --heavy --frames 1200 --name Game.swf --write '" + capture +
                      "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(write.c_str()), 0);
  const std::string log = ARTIFACTS + "/e2e_capture_open.log";
  ChildProcess profiler;
  std::string error;
  // Named relative to where the program starts: it moves to its own folder, the file must not.
  std::string relative = fs::relative(capture, fs::current_path()).string();
  ASSERT_TRUE(profiler.start({LUMORA_MAIN_EXE, relative}, home.env(), log, log, error)) << error;
  ASSERT_TRUE(wait_for_text(log, "Session f1 opened from " + capture + ": 1200 frames", 60)) << ChildProcess::read_file(log);
  WindowShot shot;
  ASSERT_TRUE(shoot_when("e2e_capture_opened.png", shot, [](const WindowShot& w) {
    return count_near(w, 6, 4, 120, 24, 0xE0E0E0, 60) > 20 && count_bright(w, 206, 56, 970, 225) > 3000 &&
           count_bright(w, 206, 236, 970, 405) > 3000;
  }));
  // The tile (its name and "from file ..."), and the graphs drawn from the file's frames.
  EXPECT_GT(count_near(shot, 6, 4, 120, 24, 0xE0E0E0, 60), 20);
  EXPECT_GT(count_bright(shot, 206, 56, 970, 225), 3000);
  EXPECT_GT(count_bright(shot, 206, 236, 970, 405), 3000);
  kill(profiler.pid(), SIGTERM);
  int code = 0;
  EXPECT_TRUE(profiler.wait(30, code));
}

TEST(CaptureEndToEnd, AProfilerKilledMidStreamLeavesACaptureThatOpensWithEveryWholeFrame) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (scripts/test.sh starts one)";
  NEEDS_FIXED_PORT(7934);  // where the player connects
  fs::create_directories(ARTIFACTS);
  TempHome home;
  feed::StreamGenerator gen(feed::FeedProfile::heavy(), 31);
  Bytes stream;
  std::vector<std::size_t> ends;
  for (int k = 0; k < 700; ++k) {
    Bytes f = gen.next_frame();
    stream.insert(stream.end(), f.begin(), f.end());
    ends.push_back(stream.size());
  }
  // Cut in the middle of frame 601, as when the profiler dies while a message arrives.
  const std::size_t cut = ends[599] + (ends[600] - ends[599]) / 2;
  const Bytes sent(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut));

  const std::string log = ARTIFACTS + "/e2e_capture_killed.log";
  std::string path;
  {
    ChildProcess profiler;
    std::string error;
    ASSERT_TRUE(profiler.start({LUMORA_MAIN_EXE}, home.env(), log, log, error)) << error;
    ASSERT_TRUE(wait_for_text(log, "Waiting for FLM on 7934...", 60)) << ChildProcess::read_file(log);
    Player player;
    ASSERT_TRUE(player.connect());
    ASSERT_TRUE(player.send(sent.data(), sent.size()));
    // Once every byte sent is in the capture (the reader has had it), the profiler dies.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (path.empty() && std::chrono::steady_clock::now() < end) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(home.captures(), ec))
        if (e.path().extension() == ".amf" && fs::file_size(e.path(), ec) == sent.size()) path = e.path().string();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(path.empty()) << ChildProcess::read_file(log);
    ASSERT_EQ(kill(profiler.pid(), SIGKILL), 0);
    int code = 0;
    ASSERT_TRUE(profiler.wait(30, code));
    EXPECT_EQ(code, 128 + SIGKILL);
  }
  // The capture holds the bytes as sent, and decodes to the records the live connection gave,
  // all 600 whole frames (and the content's name).
  const std::vector<std::string> live = records_of(sent), opened = records_of_capture(path);
  EXPECT_EQ(opened, live);
  std::size_t frames = 0;
  for (const auto& r : opened) frames += r.rfind("{\"session_name\"", 0) != 0;
  EXPECT_EQ(frames, 600u);
  ingest::CaptureInfo info;
  ASSERT_TRUE(ingest::CaptureInfo::read(path, info));
  EXPECT_FALSE(info.closed);
  EXPECT_EQ(info.name, "Demo.swf");
  ingest::CaptureFolder folder(home.captures());
  ASSERT_EQ(folder.left_open().size(), 1u);
  EXPECT_EQ(folder.left_open()[0].path, path);

  // The next start offers it, and opens it when its tile is clicked.
  const std::string again = ARTIFACTS + "/e2e_capture_left_open.log";
  ChildProcess profiler;
  std::string error;
  ASSERT_TRUE(profiler.start({LUMORA_MAIN_EXE}, home.env(), again, again, error)) << error;
  ASSERT_TRUE(wait_for_text(again, "Capture left open by a profiler that ended: " + path, 60))
      << ChildProcess::read_file(again);
  WindowShot shot;
  ASSERT_TRUE(shoot_when("e2e_capture_left_open.png", shot,
                         [](const WindowShot& w) { return count_near(w, 6, 30, 150, 44, NOTE_COLOR, 40) > 10; }));
  EXPECT_GT(count_near(shot, 6, 30, 150, 44, NOTE_COLOR, 40), 10);  // "left open — click to open"
  kill(profiler.pid(), SIGTERM);
  int code = 0;
  EXPECT_TRUE(profiler.wait(30, code));
}

TEST(CaptureEndToEnd, AFullDiskStopsTheRecordingAndTheSessionGoesOn) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (scripts/test.sh starts one)";
  NEEDS_FIXED_PORT(7934);  // where the player connects
  fs::create_directories(ARTIFACTS);
  TempHome home;
  fs::create_directories(home.dir + "/data");
  // The profiler's data folder on a small file system of its own, in a mount namespace of its own.
  if (std::system(("unshare -m sh -c 'mount -t tmpfs -o size=256k tmpfs \"" + home.dir + "/data\"' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "cannot mount a small file system here (needs root and mount namespaces)";
  const std::string log = ARTIFACTS + "/e2e_capture_disk_full.log";
  ChildProcess profiler;
  std::string error;
  const std::string script = "mount -t tmpfs -o size=256k tmpfs \"$XDG_DATA_HOME\" && exec \"$0\"";
  ASSERT_TRUE(profiler.start({"/usr/bin/unshare", "-m", "sh", "-c", script, LUMORA_MAIN_EXE}, home.env(), log, log, error))
      << error;
  ASSERT_TRUE(wait_for_text(log, "Waiting for FLM on 7934...", 60)) << ChildProcess::read_file(log);
  // 1,500 heavy frames, some 6 MB: the disk is full after about 60 of them.
  std::string feed = std::string(LUMORA_FEED_EXE) + " --heavy --frames 1500 --fast >/dev/null 2>&1";
  ASSERT_EQ(std::system(feed.c_str()), 0);
  ASSERT_TRUE(wait_for_text(log, "Session 0 ended: 1500 frames", 60)) << ChildProcess::read_file(log);
  std::string text = ChildProcess::read_file(log);
  EXPECT_NE(text.find("Capture stopped: cannot write the capture '"), std::string::npos) << text;
  EXPECT_NE(text.find("No space left on device"), std::string::npos) << text;
  WindowShot shot;
  ASSERT_TRUE(shoot_when("e2e_capture_disk_full.png", shot,
                         [](const WindowShot& w) { return count_near(w, 60, 30, 150, 44, NOTE_COLOR, 40) > 10; }));
  // The tile's second line says why recording stopped, in the note colour.
  EXPECT_GT(count_near(shot, 60, 30, 150, 44, NOTE_COLOR, 40), 10);
  kill(profiler.pid(), SIGTERM);
  int code = 0;
  EXPECT_TRUE(profiler.wait(30, code));
}
