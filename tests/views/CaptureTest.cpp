// Captures in the profiler: each connection through the real listener recorded byte for byte and
// named after its content, the tile's keep and path controls, opening captures (whole, cut
// anywhere, or no capture at all) from the prompt, a dropped file and the start's offer of
// captures left open, and the folder's size limit.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/CaptureLoader.h"
#include "app/Main.h"
#include "display/Keyboard.h"
#include "ingest/CaptureFolder.h"
#include "ingest/FLMListener.h"
#include "ingest/FLMReader.h"
#include "ingest/RecordParser.h"
#include "sys/MemorySource.h"
#include "sys/Thread.h"
#include "sys/TcpStream.h"
#include "tests/display/HeadlessApp.h"
#include "tests/sys/LogCapture.h"
#include "tools/feed/Amf3Writer.h"
#include "tools/feed/StreamGenerator.h"

using testing_display::HeadlessApp;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

// A heavy player's stream and where each of its frames ends (a frame is closed by the next .enter).
struct Stream {
  Bytes bytes;
  std::vector<std::size_t> frame_ends;
};
Stream heavy_stream(int frames, std::uint64_t seed, bool stack_references = false) {
  feed::FeedProfile profile = feed::FeedProfile::heavy();
  profile.stack_references = stack_references;
  feed::StreamGenerator gen(profile, seed);
  Stream s;
  for (int k = 0; k < frames; ++k) {
    Bytes f = gen.next_frame();
    s.bytes.insert(s.bytes.end(), f.begin(), f.end());
    s.frame_ends.push_back(s.bytes.size());
  }
  return s;
}

Bytes file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
void write_file(const std::string& path, const Bytes& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Empty when the sessions hold the same frames (b's first `frames` of them) and tables.
std::string difference(const store::FLMSession& a, const store::FLMSession& b, std::size_t frames) {
  if (b.frame_count() != frames) return std::to_string(b.frame_count()) + " frames, not " + std::to_string(frames);
  for (std::size_t k = 0; k < frames; ++k) {
    store::FrameFigures x = a.frame(k), y = b.frame(k);
    const ingest::Duration &dx = x.duration, &dy = y.duration;
    bool same = x.id == y.id && x.offset == y.offset && dx.total == dy.total && dx.as == dy.as && dx.gc == dy.gc &&
                dx.other == dy.other && dx.net == dy.net && dx.rend == dy.rend && x.cpu == y.cpu && x.mem == y.mem &&
                x.has_mem_object == y.has_mem_object && x.sample_count == y.sample_count &&
                x.alloc_count == y.alloc_count && a.extra_mem(k) == b.extra_mem(k);
    if (!same) return "frame " + std::to_string(k) + " differs";
  }
  if (frames == a.frame_count()) {
    if (a.stack_strings() != b.stack_strings()) return "method names differ";
    if (a.stack_map_count() != b.stack_map_count()) return "stack tables differ";
    if (a.alloc_site_count() != b.alloc_site_count()) return "allocation sites differ";
    store::FrameRange all{0, frames - 1};
    store::RangeSums sa = a.sums(all), sb = b.sums(all);
    if (sa.sample_ticks != sb.sample_ticks || sa.alloc_bytes != sb.alloc_bytes || sa.mem != sb.mem)
      return "sums differ";
  }
  return "";
}

// Every figure and query of two sessions of the same frames, told apart: the rows, samples,
// allocations and objects as of each frame, the objects' lives, activities, trace lines and
// budgets. Empty when they are the same.
std::string every_difference(const store::FLMSession& a, const store::FLMSession& b) {
  if (a.frame_count() != b.frame_count())
    return std::to_string(b.frame_count()) + " frames, not " + std::to_string(a.frame_count());
  const std::size_t frames = a.frame_count();
  if (std::string d = difference(a, b, frames); !d.empty()) return d;
  if (a.name() != b.name()) return "names differ";
  for (std::size_t i = 0; i < a.stack_map_count(); ++i)
    if (a.stack_map(i) != b.stack_map(i)) return "stack " + std::to_string(i) + " differs";
  if (a.alloc_type_count() != b.alloc_type_count()) return "allocation types differ";
  for (std::uint32_t t = 0; t < a.alloc_type_count(); ++t)
    if (a.alloc_type(t) != b.alloc_type(t)) return "allocation type " + std::to_string(t) + " differs";
  for (std::uint32_t i = 0; i < a.alloc_site_count(); ++i)
    if (a.alloc_site(i).type != b.alloc_site(i).type || a.alloc_site(i).stackid != b.alloc_site(i).stackid)
      return "allocation site " + std::to_string(i) + " differs";
  if (a.paths().size() != b.paths().size()) return "call paths differ";
  if (a.over_budget_frames() != b.over_budget_frames() || a.rate_change_count() != b.rate_change_count())
    return "budgets differ";
  if (a.max_mem_total() != b.max_mem_total() || a.first_memory_frame() != b.first_memory_frame())
    return "memory marks differ";
  using Sample = std::pair<std::uint32_t, std::int64_t>;
  using Object = std::tuple<std::size_t, std::uint64_t, std::uint32_t, std::int64_t>;
  std::vector<store::ActivitySpan> sa, sb;
  for (std::size_t k = 0; k < frames; ++k) {
    const std::string at = " in frame " + std::to_string(k);
    const store::FrameRange f{k, k};
    std::vector<Sample> xa, xb;
    a.for_each_sample(f, [&](std::uint32_t n, std::int64_t t) { xa.emplace_back(n, t); });
    b.for_each_sample(f, [&](std::uint32_t n, std::int64_t t) { xb.emplace_back(n, t); });
    if (xa != xb) return "samples differ" + at;
    xa.clear(), xb.clear();
    a.for_each_alloc(f, [&](std::uint32_t n, std::int64_t t) { xa.emplace_back(n, t); });
    b.for_each_alloc(f, [&](std::uint32_t n, std::int64_t t) { xb.emplace_back(n, t); });
    if (xa != xb) return "allocations differ" + at;
    if (a.target_frame_us(k) != b.target_frame_us(k)) return "frame budget differs" + at;
    a.activities().frame(k, sa);
    b.activities().frame(k, sb);
    if (sa.size() != sb.size()) return "activities differ" + at;
    for (std::size_t i = 0; i < sa.size(); ++i)
      if (a.activities().name(sa[i].name) != b.activities().name(sb[i].name) || sa[i].start != sb[i].start ||
          sa[i].dur != sb[i].dur || sa[i].self != sb[i].self || sa[i].depth != sb[i].depth ||
          a.activities().value_text(sa[i]) != b.activities().value_text(sb[i]))
        return "activity " + std::to_string(i) + " differs" + at;
  }
  // The objects as of a few frames, with their lives.
  for (std::size_t as_of : {std::size_t(0), frames / 3, frames - 1}) {
    std::vector<Object> oa, ob;
    const store::FrameRange all{0, frames - 1};
    a.for_each_object(all, as_of, [&](std::size_t k, std::uint64_t o, std::uint32_t s, std::int64_t n) {
      oa.emplace_back(k, o, s, n);
    });
    b.for_each_object(all, as_of, [&](std::size_t k, std::uint64_t o, std::uint32_t s, std::int64_t n) {
      ob.emplace_back(k, o, s, n);
    });
    if (oa != ob) return "objects as of frame " + std::to_string(as_of) + " differ";
    for (const Object& o : oa) {
      const auto birth = static_cast<std::uint32_t>(std::get<0>(o));
      if (a.live_objects().death(std::get<1>(o), birth) != b.live_objects().death(std::get<1>(o), birth))
        return "the life of object " + std::to_string(std::get<1>(o)) + " differs";
    }
  }
  if (a.live_objects().live_count() != b.live_objects().live_count()) return "live objects differ";
  const store::TraceLog &la = a.trace_log(), &lb = b.trace_log();
  if (la.size() != lb.size() || la.dropped() != lb.dropped()) return "trace logs differ";
  for (std::size_t i = 0; i < la.size(); ++i)
    if (la[i].frame != lb[i].frame || la[i].time != lb[i].time || la[i].text != lb[i].text)
      return "trace line " + std::to_string(i) + " differs";
  return "";
}

// The port the profiler under test listens on.
std::uint16_t port = 0;
// A profiler that dies while it records a player's bytes (nothing of it runs after: no close):
// a child process begins a capture named after the content, writes the bytes and ends at once.
std::string killed_while_recording(const std::string& dir, const Bytes& bytes) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  pid_t pid = fork();
  if (pid == 0) {
    ::close(fds[0]);
    auto* f = new ingest::CaptureFolder(dir);
    auto rec = f->begin(0, 1798000000000, "10.1.2.3:5000");
    std::string path;
    if (rec) {
      rec->name("Game.swf");
      path = rec->info().path;
      write_file(path, bytes);
    }
    (void)!::write(fds[1], path.data(), path.size());
    _exit(0);
  }
  ::close(fds[1]);
  std::string path;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) path.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return path;
}

struct CaptureTest : ::testing::Test {
  std::string home;
  HeadlessApp app{1280, 1024, 0x333333};
  std::shared_ptr<Main> main;

  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "lumora-capture-view-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(pattern.data()));
    home = pattern;
    // This test's own folders: what the profiler records and reads is the test's alone.
    setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    sys::Thread::current().mailbox().drain();
    Main::listen_host = "127.0.0.1";
    Main::listen_port = 0;
  }
  void TearDown() override {
    sys::Thread::current().mailbox().drain();
    // The profiler goes (its readers ended) before its folder does.
    if (main && main->parent()) app.stage().removeChild(main.get());
    main.reset();
    fs::remove_all(home);
  }
  std::string folder() const { return home + "/data/lumora/captures"; }
  void settings(const std::string& text) {
    fs::create_directories(home + "/config/lumora");
    std::ofstream(home + "/config/lumora/settings.conf") << text;
  }
  void start() {
    main = Main::create(app.stage_ptr());
    app.stage().addChild(main);
    ASSERT_NE(main->listener->bound_port(), 0);
    port = main->listener->bound_port();
  }
  // Rendered frames until `done`, for at most `seconds` of the clock on the wall.
  bool run_until(const std::function<bool()>& done, double seconds = 30) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      app.app->run_frame();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  // The key of the listener's session (connections are numbered for the program's life).
  std::string live() const {
    for (auto& [key, s] : main->flm_sessions)
      if (key[0] != 'f') return key;
    return "none";
  }
  store::FLMSession* session(const std::string& key) {
    auto it = main->flm_sessions.find(key);
    return it == main->flm_sessions.end() ? nullptr : it->second.get();
  }
  LumoraClientGUI::SessionView& view(const std::string& key) { return *main->gui->view_of(session(key)); }
  void click(const std::shared_ptr<display::DisplayObject>& o) {
    display::Point p = o->localToGlobal(display::Point(2, 3));
    app.click(p.x, p.y);
  }
  std::string open(const std::string& path) {
    std::string key = main->open_capture(path);
    EXPECT_TRUE(run_until([&] { return !main->files.at(key).loading; })) << path;
    app.app->run_frame();
    return key;
  }
};

// A player: connects to the listener and sends its stream in uneven pieces; ends when told.
class Player {
 public:
  explicit Player(const Bytes& bytes, std::size_t upto = SIZE_MAX)
      : _socket(sys::TcpStream::connect("127.0.0.1", port)) {
    _thread = std::thread([this, &bytes, upto] {
      static constexpr std::size_t PIECES[] = {1, 7, 4093, 65539, 13, 30007, 2};
      const std::size_t n = std::min(upto, bytes.size());
      for (std::size_t at = 0, k = 0; at < n; ++k) {
        std::size_t piece = std::min(PIECES[k % std::size(PIECES)], n - at);
        _socket.write_all(bytes.data() + at, piece);
        at += piece;
      }
      _sent = true;
    });
  }
  ~Player() { close(); }
  bool sent() const { return _sent; }
  void close() {
    if (_thread.joinable()) _thread.join();
    _socket.close();
  }

 private:
  sys::TcpStream _socket;
  std::thread _thread;
  std::atomic<bool> _sent{false};
};

}  // namespace

TEST_F(CaptureTest, EachConnectionIsRecordedAsItArrivesAndOpensAsTheSameSession) {
  start();
  const Stream s = heavy_stream(400, 17);
  Player player(s.bytes);
  ASSERT_TRUE(run_until([&] { return player.sent() && session(live()) && session(live())->frame_count() == 400; }));
  // While the player is connected its tile shows the capture it is recorded into.
  auto& v = view(live());
  ASSERT_TRUE(v.keep_toggle && v.path_control);
  const std::string path = main->captures.at(live()).path;
  EXPECT_EQ(v.capture_path, path);
  EXPECT_EQ(fs::path(path).parent_path(), folder());
  // Named after the content once it said its name; the start time and the connection before it.
  EXPECT_NE(fs::path(path).filename().string().find("-0-Demo.swf.amf"), std::string::npos) << path;
  click(v.keep_toggle);  // kept while live: the reader writes it
  EXPECT_EQ(v.keep_label->text(), "kept");
  player.close();
  ASSERT_TRUE(run_until([&] { return !session(live())->connected(); }));

  EXPECT_EQ(file_bytes(path), s.bytes);
  ingest::CaptureInfo info;
  ASSERT_TRUE(ingest::CaptureInfo::read(path, info));
  EXPECT_TRUE(info.closed);
  EXPECT_TRUE(info.kept);
  EXPECT_EQ(info.name, "Demo.swf");
  EXPECT_EQ(info.peer.rfind("127.0.0.1:", 0), 0u) << info.peer;
  EXPECT_EQ(info.bytes, s.bytes.size());
  // After the end, this thread changes the side file itself.
  click(v.keep_toggle);
  ASSERT_TRUE(ingest::CaptureInfo::read(path, info));
  EXPECT_FALSE(info.kept);
  // The path control copies the whole path.
  click(v.path_control);
  EXPECT_EQ(app.backend->clipboard(), path);
  EXPECT_EQ(main->gui->tooltip->lines().back(), path);

  // Opened again, the capture gives the session the live connection gave.
  const std::string key = open(path);
  EXPECT_EQ(key, "f1");
  store::FLMSession* opened = session(key);
  EXPECT_EQ(difference(*session(live()), *opened, 400), "");
  EXPECT_EQ(opened->name(), "Demo.swf");
  EXPECT_EQ(opened->origin(), "file " + fs::path(path).filename().string());
  EXPECT_EQ(opened->note(), "");
  EXPECT_EQ(view(key).frames->text(), "400 frames");
  EXPECT_EQ(view(key).connection->text(), "file");
  EXPECT_EQ(view(key).origin->text().rfind("from file ", 0), 0u);
  fs::create_directories(LUMORA_ARTIFACT_DIR);
  app.advance(400);
  app.app->snapshot_png(std::string(LUMORA_ARTIFACT_DIR) + "/capture_recorded_and_opened.png");
}

// However a capture is cut (inside a string, a vector, a value's header, or anywhere), it opens
// with exactly the whole frames before the cut, as the live session had them.
TEST_F(CaptureTest, CapturesCutAnywhereOpenWithTheirWholeFrames) {
  start();
  const Stream s = heavy_stream(240, 23);
  {
    Player player(s.bytes);
    ASSERT_TRUE(run_until([&] { return player.sent() && session(live()) && session(live())->frame_count() == 240; }));
  }
  ASSERT_TRUE(run_until([&] { return !session(live())->connected(); }));
  const Bytes recorded = file_bytes(main->captures.at(live()).path);
  ASSERT_EQ(recorded, s.bytes);

  // Cuts all across one frame, a few bytes apart, fall inside its strings, its vectors (call
  // stacks, tick times), its values' headers and between its messages; and some anywhere.
  struct Cut {
    const char* what;
    std::size_t at;
  };
  std::vector<Cut> cuts;
  for (std::size_t at = s.frame_ends[99]; at <= s.frame_ends[100]; at += 5) cuts.push_back({"across frame 101", at});
  std::mt19937_64 random(99);
  for (int k = 0; k < 6; ++k) cuts.push_back({"at random", 1 + random() % (s.bytes.size() - 1)});
  const std::string cut_path = home + "/cut.amf";
  for (const Cut& c : cuts) {
    write_file(cut_path, Bytes(s.bytes.begin(), s.bytes.begin() + static_cast<std::ptrdiff_t>(c.at)));
    CaptureLoader::Loaded l = CaptureLoader::load(cut_path, "cut");
    std::size_t whole = static_cast<std::size_t>(
        std::upper_bound(s.frame_ends.begin(), s.frame_ends.end(), c.at) - s.frame_ends.begin());
    ASSERT_EQ(difference(*session(live()), *l.session, whole), "") << c.what << " at " << c.at;
    ASSERT_EQ(l.error, "") << c.what << " at " << c.at;
  }
}

TEST_F(CaptureTest, WhatIsNoCaptureEndsWithAClearMessageOnItsTile) {
  testing_support::LogCapture log;
  start();
  std::mt19937 random(3);
  Bytes noise(1 << 15);
  for (auto& b : noise) b = static_cast<std::uint8_t>(random());
  Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00};
  jpeg.resize(2048, 0x55);
  write_file(home + "/noise.amf", noise);
  write_file(home + "/picture.jpg", jpeg);
  write_file(home + "/empty.amf", {});
  const std::string notes = "frames to look at: 1-90\n";
  write_file(home + "/notes.txt", Bytes(notes.begin(), notes.end()));
  fs::create_directories(home + "/a folder");
  struct Case {
    std::string path, says;
  } cases[] = {
      {home + "/noise.amf", "not a Lumora capture"},
      {home + "/picture.jpg", "not a Lumora capture"},
      {home + "/notes.txt", "not a Lumora capture"},
      {home + "/empty.amf", "the file is empty"},
      {home + "/missing.amf", "cannot open: No such file or directory"},
      {home + "/a folder", "cannot open: not a regular file"},
  };
  for (const Case& c : cases) {
    std::string key = open(c.path);
    store::FLMSession* s = session(key);
    EXPECT_EQ(s->frame_count(), 0u) << c.path;
    EXPECT_NE(s->note().find(c.says), std::string::npos) << c.path << ": " << s->note();
    // In the user's words: nothing of the decoder's.
    for (const char* word : {"amf", "marker", "AMF"})
      EXPECT_EQ(s->note().find(word), std::string::npos) << c.path << ": " << s->note();
    app.app->run_frame();
    // The tile's second line says it (as far as it fits), in place of where the file comes from.
    EXPECT_EQ(view(key).origin->text().substr(0, 12), s->note().substr(0, 12)) << c.path;
  }
  // The log names the file and says what it holds instead, in the same words.
  const std::string logged = log.text();
  EXPECT_NE(logged.find(home + "/picture.jpg is not a Lumora capture or telemetry stream: its first bytes "
                               "(ff d8 ff e0 00 10 4a 46 ...) begin no telemetry message"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find(home + "/notes.txt is not a Lumora capture or telemetry stream"), std::string::npos)
      << logged;
  EXPECT_EQ(logged.find("Uh oh"), std::string::npos) << logged;
  fs::create_directories(LUMORA_ARTIFACT_DIR);
  app.app->snapshot_png(std::string(LUMORA_ARTIFACT_DIR) + "/capture_not_a_capture.png");
}

TEST_F(CaptureTest, CtrlOAndADroppedFileOpenCaptures) {
  start();
  const Stream s = heavy_stream(50, 5);
  write_file(home + "/fifty.amf", s.bytes);

  app.key('O', true);
  ASSERT_TRUE(main->open_prompt && main->open_prompt->open());
  // It offers the capture folder, and a path that names no file shakes it and says why.
  auto& field = *main->open_prompt->field();
  EXPECT_EQ(field.text(), folder() + "/");
  field.text(home + "/nothing-here.amf");
  app.key(display::Keyboard::ENTER);
  ASSERT_TRUE(main->open_prompt->open());
  EXPECT_EQ(main->open_prompt->message()->text(), "No such file: " + home + "/nothing-here.amf");
  field.text(home);
  app.key(display::Keyboard::ENTER);
  EXPECT_EQ(main->open_prompt->message()->text(), home + " is a folder, not a capture file");
  EXPECT_TRUE(main->flm_sessions.empty());
  field.text(home + "/fifty.amf");
  app.key(display::Keyboard::ENTER);
  EXPECT_FALSE(main->open_prompt->open());
  ASSERT_TRUE(run_until([&] { return session("f1") && session("f1")->frame_count() == 50; }));

  // Escape closes the prompt.
  app.advance(600);
  app.key('O', true);
  ASSERT_TRUE(main->open_prompt->open());
  app.key(display::Keyboard::ESCAPE);
  EXPECT_FALSE(main->open_prompt->open());

  app.backend->drop_file(home + "/fifty.amf");
  app.advance(40);
  ASSERT_TRUE(run_until([&] { return session("f2") && session("f2")->frame_count() == 50; }));
  EXPECT_EQ(difference(*session("f1"), *session("f2"), 50), "");
}

TEST_F(CaptureTest, CapturesLeftOpenAreOfferedAndOpenedOnlyWhenClicked) {
  const Stream s = heavy_stream(120, 8);
  // As a profiler killed mid-stream leaves it: cut inside a frame, never closed.
  const std::string left = killed_while_recording(
      folder(), Bytes(s.bytes.begin(), s.bytes.begin() + static_cast<std::ptrdiff_t>(s.frame_ends[80] + 100)));
  ASSERT_FALSE(left.empty());
  start();
  store::FLMSession* offered = session("f1");
  ASSERT_TRUE(offered);
  EXPECT_EQ(offered->frame_count(), 0u);
  EXPECT_EQ(offered->note(), "left open \u2014 click to open");
  EXPECT_FALSE(main->files.at("f1").loading);
  app.advance(400);
  EXPECT_EQ(view("f1").origin->text(), "left open \u2014 click to open");

  app.click(60, 26);  // its tile
  ASSERT_TRUE(run_until([&] { return !main->files.at("f1").loading; }));
  EXPECT_EQ(session("f1")->frame_count(), 81u);
  EXPECT_EQ(session("f1")->note(), "");
  // Opened: an ordinary capture from now on, not offered again at the next start.
  ingest::CaptureInfo info;
  ASSERT_TRUE(ingest::CaptureInfo::read(left, info));
  EXPECT_TRUE(info.offered && info.opened);
  EXPECT_TRUE(ingest::CaptureFolder(folder()).left_open().empty());
}

TEST_F(CaptureTest, OffersSitBelowLiveSessionsAndAreNeverTheSessionShownUnasked) {
  const Stream s = heavy_stream(30, 9);
  std::vector<std::string> left;
  for (int i = 0; i < 3; ++i)
    left.push_back(killed_while_recording(folder(), Bytes(s.bytes.begin(), s.bytes.begin() + 1000)));
  start();
  ASSERT_EQ(main->gui->sessions.size(), 3u);
  // Offered, none shown: the window still says how to connect a player.
  EXPECT_EQ(main->gui->get_active_session(), nullptr);
  for (const auto& p : left) {
    ingest::CaptureInfo info;
    ASSERT_TRUE(ingest::CaptureInfo::read(p, info));
    EXPECT_TRUE(info.offered) << p;
  }
  Player player(s.bytes);
  ASSERT_TRUE(run_until([&] { return player.sent() && session(live()) && session(live())->frame_count() == 30; }));
  // The player's session is the one shown, and it heads the list, above the offers.
  EXPECT_EQ(main->gui->get_active_session(), session(live()));
  ASSERT_EQ(main->gui->sessions.size(), 4u);
  EXPECT_EQ(main->gui->sessions[0].get(), session(live()));
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(view(main->gui->sessions[i]->inst_id).tile->y(), 46.0 * i) << i;
  // A second player comes above the offers too, and does not take the place of what is shown.
  Player second(s.bytes);
  ASSERT_TRUE(run_until([&] { return second.sent() && main->gui->sessions.size() == 5u &&
                                     main->gui->sessions[1]->frame_count() == 30; }));
  EXPECT_EQ(main->gui->sessions[1]->inst_id[0] != 'f', true);
  EXPECT_EQ(main->gui->get_active_session(), main->gui->sessions[0].get());
  for (std::size_t i = 2; i < 5; ++i) EXPECT_EQ(main->gui->sessions[i]->inst_id[0], 'f') << i;
}

TEST_F(CaptureTest, TheSizeLimitRemovesTheOldestUnkeptCapturesAndNeverAKeptOrLiveOne) {
  // Three older captures of 100 kB: the first and last not kept, the middle one kept.
  ingest::CaptureFolder f(folder());
  std::vector<std::string> old;
  for (int i = 0; i < 3; ++i) {
    auto rec = f.begin(i, 1798000000000 + i * 1000, "peer");
    write_file(rec->info().path, Bytes(100000, 0x01));
    if (i == 1) rec->keep(true);
    rec->close();
    old.push_back(rec->info().path);
  }
  settings("capture_limit = 250 kB\n");
  start();
  // At start the folder is over its limit by one capture: the oldest unkept one goes.
  EXPECT_FALSE(fs::exists(old[0]));
  EXPECT_TRUE(fs::exists(old[1]) && fs::exists(old[2]));
  // A live capture that grows past what is left takes the next unkept one; the kept one stays.
  const Stream s = heavy_stream(40, 2);
  Player player(s.bytes);
  ASSERT_TRUE(run_until([&] { return player.sent() && session(live()) && session(live())->frame_count() == 40; }));
  ASSERT_TRUE(run_until([&] { return !fs::exists(old[2]); }, 10)) << s.bytes.size() << " bytes sent";
  EXPECT_TRUE(fs::exists(old[1]));
  EXPECT_TRUE(fs::exists(main->captures.at(live()).path));
  player.close();
  ASSERT_TRUE(run_until([&] { return !session(live())->connected(); }));
  // The folder's use is shown under the session list.
  ASSERT_TRUE(main->gui->capture_usage());
  EXPECT_EQ(main->gui->capture_usage()->text().rfind("Captures: ", 0), 0u);
  EXPECT_NE(main->gui->capture_usage()->text().find(" of 250 kB"), std::string::npos)
      << main->gui->capture_usage()->text();
}

TEST_F(CaptureTest, AFolderThatCannotBeMadeLeavesTheConnectionReadWithoutRecording) {
  // The data folder is a file: no capture folder can be made under it.
  write_file(home + "/data", {});
  start();
  const Stream s = heavy_stream(30, 4);
  Player player(s.bytes);
  ASSERT_TRUE(run_until([&] { return player.sent() && session(live()) && session(live())->frame_count() == 30; }));
  player.close();
  ASSERT_TRUE(run_until([&] { return !session(live())->connected(); }));
  auto& v = view(live());
  EXPECT_FALSE(v.keep_toggle);
  EXPECT_EQ(v.capture_note, "not recorded");
  EXPECT_EQ(v.capture_detail.rfind("not recorded: ", 0), 0u) << v.capture_detail;
  ASSERT_TRUE(v.capture_label);
  EXPECT_EQ(v.capture_label->text(), "not recorded");
}

// Opened from its file, a capture gives the session its records give one by one as a live
// connection's do, to every figure: the loader cuts the file into stretches that readers decode
// side by side (call stacks sent again refer to values stretches back), and appends on threads
// of its own, in batches.
TEST(CaptureLoad, AnOpenedCaptureAnswersEveryQueryAsTheLiveSessionDoes) {
  const fs::path dir = fs::temp_directory_path() / ("lumora-capture-load-" + std::to_string(getpid()));
  fs::create_directories(dir);
  for (bool stack_references : {false, true}) {
    const Stream s = heavy_stream(3000, 23, stack_references);
    const std::string path = (dir / "heavy.amf").string();
    write_file(path, s.bytes);

    store::FLMSession live("f1");
    sys::MemorySource source(s.bytes);
    ingest::RecordParser parser;
    ingest::Record record;
    ingest::FLMReader reader(source, 0, [&](std::string&& json) {
      if (parser.parse(json, record)) live.receive_frame_data(record);
    });
    reader.run();
    ASSERT_EQ(live.frame_count(), 3000u);
    ASSERT_GT(live.live_objects().allocations(), 0u);
    ASSERT_GT(live.activities().name_count(), 0u);
    ASSERT_TRUE(live.live_objects().has_updates());
    ASSERT_GT(live.trace_log().size(), 0u);

    struct Case {
      const char* what;
      CaptureLoader::Options options;
      std::uint64_t at_least;  // stretches
    } cases[] = {
        {"as the window opens it", {}, 1},
        {"the whole file as one stretch", {.stretch_bytes = 0, .readers = 1}, 1},
        {"short stretches, three readers", {.stretch_bytes = 16 * 1024, .readers = 3}, 300},
    };
    for (const Case& c : cases) {
      CaptureLoader::Loaded opened = CaptureLoader::load(path, "f1", nullptr, c.options);
      const std::string what = std::string(c.what) + (stack_references ? ", stacks by reference" : "");
      EXPECT_EQ(opened.error, "") << what;
      EXPECT_GE(opened.stretches, c.at_least) << what;
      EXPECT_EQ(every_difference(live, *opened.session), "") << what;
    }
  }
  fs::remove_all(dir);
}

// A capture broken in its middle ends where reading it whole ends it, cut into stretches or
// not: the same frames before the fault, the same words on the tile.
TEST(CaptureLoad, ACaptureBrokenMidwayEndsWhereReadingItWholeEnds) {
  const fs::path dir = fs::temp_directory_path() / ("lumora-capture-broken-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const Stream s = heavy_stream(2000, 31, true);
  const std::string policy = "<policy-file-request/>";
  struct Case {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"bytes that are no AMF3 in frame 1200", s.bytes},
      {"a policy request after frame 900", Bytes(s.bytes.begin(), s.bytes.begin() + std::ptrdiff_t(s.frame_ends[899]))},
      {"a message without a name after frame 1500", Bytes(s.bytes.begin(), s.bytes.begin() + std::ptrdiff_t(s.frame_ends[1499]))},
  };
  const std::size_t middle = (s.frame_ends[1198] + s.frame_ends[1199]) / 2;
  std::fill_n(cases[0].bytes.begin() + std::ptrdiff_t(middle), 64, std::uint8_t(0xFF));
  cases[1].bytes.insert(cases[1].bytes.end(), policy.begin(), policy.end());
  cases[1].bytes.push_back(0);
  const Bytes nameless = {0x0A, 0x0B, 0x01, 0x07, 'f', 'o', 'o', 0x04, 0x01, 0x01};  // {foo: 1}
  cases[2].bytes.insert(cases[2].bytes.end(), nameless.begin(), nameless.end());
  for (const Case& c : cases) {
    Bytes bytes = c.bytes;
    bytes.insert(bytes.end(), s.bytes.begin() + std::ptrdiff_t(s.frame_ends[1899]), s.bytes.end());
    const std::string path = (dir / "broken.amf").string();
    write_file(path, bytes);
    CaptureLoader::Loaded whole = CaptureLoader::load(path, "f1", nullptr, {.stretch_bytes = 0, .readers = 1});
    CaptureLoader::Loaded split = CaptureLoader::load(path, "f1", nullptr, {.stretch_bytes = 16 * 1024, .readers = 3});
    EXPECT_EQ(whole.error.rfind("broken after ", 0), 0u) << c.what << ": " << whole.error;
    EXPECT_EQ(split.error, whole.error) << c.what;
    EXPECT_GT(split.stretches, 50u) << c.what;
    EXPECT_GT(whole.session->frame_count(), 800u) << c.what;
    EXPECT_EQ(every_difference(*whole.session, *split.session), "") << c.what;
  }
  fs::remove_all(dir);
}

// A message sent as a reference to an earlier value is one the pass cannot name: when it changes
// what the reader carries from frame to frame, the stretch's reader finds that its state is not
// the one the pass said, and reads on to the end alone. The session is the whole reading's.
TEST(CaptureLoad, AStretchThatEndsOtherwiseThanThePassSaidIsReadOnFromThere) {
  testing_support::LogCapture log;
  const fs::path dir = fs::temp_directory_path() / ("lumora-capture-guess-" + std::to_string(getpid()));
  fs::create_directories(dir);
  Stream s = heavy_stream(600, 41);
  // What follows is written by a writer whose tables are made as long as the stream's, so that
  // the entries it makes are those the stream's next ones would be.
  std::uint64_t strings = 0, traits = 0, objects = 0;
  {
    sys::MemorySource source(s.bytes);
    ingest::Amf3Reader reader(source);
    try {
      for (;;) reader.read();
    } catch (const amf::EndOfStream&) {
    }
    strings = reader.string_count(), traits = reader.class_def_count(), objects = reader.object_count();
  }
  ASSERT_GE(strings, traits);
  feed::Amf3Writer w;
  for (std::uint64_t k = 0; k < traits; ++k) w.begin_object("C" + std::to_string(k), {});
  for (std::uint64_t k = traits; k < strings; ++k) w.write_string("s" + std::to_string(k));
  for (std::uint64_t k = traits; k < objects; ++k) w.begin_array(0);
  w.clear_bytes();
  ASSERT_EQ(w.string_count(), strings);
  ASSERT_EQ(w.traits_count(), traits);
  ASSERT_EQ(w.object_count(), objects);
  // A list (no message) holding a timed .as.event...
  w.begin_array(1);
  w.begin_object("", {"name", "delta"});
  w.write_string(".as.event");
  w.write_int(5);
  // ...which a message then is, by reference: the reader counts the next timed message's time
  // as ActionScript's, the pass does not know that it must. Frames that time nothing carry
  // that on, past where the pass cuts the file, to the first timed message.
  w.write_object_reference(feed::Amf3Writer::OBJECT_MARKER, std::uint32_t(objects + 1));
  for (int k = 0; k < 200; ++k) {
    w.begin_object("", {"name", "value"});
    w.write_string(".enter");
    w.write_byte_array(std::vector<std::uint8_t>(1000, std::uint8_t(k)));
  }
  for (int k = 0; k < 400; ++k) {
    w.begin_object("", {"name", "delta", "span"});
    w.write_string(".rend.screen");
    w.write_int(100);
    w.write_int(100);
    w.begin_object("", {"name"});
    w.write_string(".enter");
  }
  const Bytes tail = w.take_bytes();
  s.bytes.insert(s.bytes.end(), tail.begin(), tail.end());
  const std::string path = (dir / "guess.amf").string();
  write_file(path, s.bytes);
  CaptureLoader::Loaded whole = CaptureLoader::load(path, "f1", nullptr, {.stretch_bytes = 0, .readers = 1});
  ASSERT_EQ(whole.error, "");
  ASSERT_EQ(whole.session->frame_count(), 1200u);
  ASSERT_EQ(whole.session->frame(800).duration.as, 100);  // the first timed message after the reference
  ASSERT_EQ(whole.session->frame(801).duration.rend, 100);
  EXPECT_EQ(log.text().find("did not end as its pass said"), std::string::npos);
  CaptureLoader::Loaded split = CaptureLoader::load(path, "f1", nullptr, {.stretch_bytes = 1024, .readers = 3});
  EXPECT_EQ(split.error, "");
  EXPECT_EQ(every_difference(*whole.session, *split.session), "");
  EXPECT_NE(log.text().find("did not end as its pass said; reading on from there alone"), std::string::npos);
  fs::remove_all(dir);
}
