// Attaching the profiler to a server that relays frame records: the prompt, the receiver over a real
// loopback socket, the keep-alive, and how sessions of servers stay apart and end.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "appkit/GlobalTimer.h"
#include "app/Main.h"
#include "display/Keyboard.h"
#include "display/Point.h"
#include "display/Socket.h"
#include "ingest/FLMListener.h"
#include "sys/Log.h"
#include "sys/Thread.h"
#include "tests/display/HeadlessApp.h"

using display::Socket;
using testing_display::HeadlessApp;

namespace {

// A server on a free loopback port, driven by the test itself: it accepts the profiler's
// connections, writes what the test gives it and collects what the profiler sends.
class TestServer {
 public:
  TestServer() {
    _listen = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(_listen, reinterpret_cast<sockaddr*>(&a), n) != 0 || ::listen(_listen, 8) != 0) ADD_FAILURE() << "listen";
    ::getsockname(_listen, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  ~TestServer() {
    for (int fd : _conns) ::close(fd);
    ::close(_listen);
  }
  // Takes the next connection (the kernel has completed it once the client heard "connect").
  int take() {
    pollfd p{_listen, POLLIN, 0};
    if (::poll(&p, 1, 3000) != 1) return -1;
    _conns.push_back(::accept(_listen, nullptr, nullptr));
    _got.emplace_back();
    return static_cast<int>(_conns.size()) - 1;
  }
  void send(const std::string& bytes, int c = 0) {
    for (std::size_t at = 0; at < bytes.size();) {
      ssize_t n = ::send(_conns[c], bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += std::size_t(n);
    }
  }
  // Everything the profiler has sent on connection c so far; `closed` says whether it has closed.
  const std::string& received(int c = 0, bool* closed = nullptr) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(_conns[c], buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        _got[c].append(buf, std::size_t(n));
        continue;
      }
      if (closed) *closed = n == 0;
      break;
    }
    return _got[c];
  }
  void shutdown_send(int c = 0) { ::shutdown(_conns[c], SHUT_WR); }

  int port = 0;

 private:
  int _listen = -1;
  std::vector<int> _conns;
  std::vector<std::string> _got;
};

std::string length(std::uint32_t n) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = char((n >> (8 * i)) & 0xFF);
  return s;
}
std::string message(const std::string& body) { return length(std::uint32_t(body.size())) + body; }
std::string record(int inst, int id, const std::string& extra = "") {
  return "{\"id\":" + std::to_string(id) + ",\"inst_id\":" + std::to_string(inst) +
         ",\"offset\":0,\"duration\":{\"total\":16000,\"as\":8000}" + extra + "}";
}

// The log, in a file that stays open for the whole run (threads of earlier tests may still
// write a line to it) and is always written at its end.
std::FILE* log_file() {
  static std::FILE* f = [] {
    char path[] = "/tmp/lumora-attach-log-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd >= 0) ::close(fd);
    std::FILE* file = std::fopen(path, "a+");
    ::unlink(path);
    return file;
  }();
  return f;
}

struct AttachTest : ::testing::Test {
  HeadlessApp app{1280, 1024, 0x333333};
  std::shared_ptr<Main> main;
  long log_start = 0;

  static void SetUpTestSuite() { Main::listen_port = 0; }
  void SetUp() override {
    std::fseek(log_file(), 0, SEEK_END);
    log_start = std::ftell(log_file());
    sys::set_log_stream(log_file());
    sys::Thread::current().mailbox().drain();
    main = Main::create(app.stage_ptr());
    app.stage().addChild(main);
    // Time enough for whatever a test has buffered to be taken in one frame, on a busy machine
    // too; the test of the budget itself sets it to 0.
    main->server_budget_ms = 1000;
  }
  void TearDown() override {
    sys::set_log_stream(nullptr);
    sys::Thread::current().mailbox().drain();
  }
  // What this test has logged so far.
  std::string logged() {
    std::FILE* f = log_file();
    std::fflush(f);
    std::fseek(f, log_start, SEEK_SET);
    std::string s;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) s.append(buf, n);
    return s;
  }
  // Serves the sockets (their events included) on real time, without rendering, until `done`
  // (within a limit generous enough for a busy machine).
  template <class F>
  bool pump_until(F done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < limit) {
      Socket::pump_all();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
  }
  void frame() { app.app->run_frame(); }
  // Renders frames, serving the sockets between them, until `done` (within the same generous
  // limit): a server's records are parsed off this thread and reach their sessions in a later frame.
  template <class F>
  bool frames_until(F done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < limit) {
      Socket::pump_all();
      frame();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  }
  // Attaches the way the prompt does (setup_socket, then the receiver); returns the connection.
  Main::ServerConnection& attach(TestServer& server) {
    bool ok = false;
    auto s = main->setup_socket("127.0.0.1", server.port, [&] { ok = true; }, nullptr);
    EXPECT_TRUE(pump_until([&] { return ok; }));
    EXPECT_GE(server.take(), 0);
    main->setup_frame_data_receiver(s);
    return *main->servers.back();
  }
  // Waits until the connection has buffered `n` bytes.
  bool buffered(Main::ServerConnection& c, std::size_t n) {
    return pump_until([&] { return c.socket && c.socket->bytesAvailable() >= n; });
  }
  store::FLMSession* session(const std::string& key) {
    auto it = main->flm_sessions.find(key);
    return it == main->flm_sessions.end() ? nullptr : it->second.get();
  }
};

}  // namespace

TEST(AttachAddress, TrailingDigitsAreThePortAndEverythingElseTheHost) {
  struct Case {
    const char* text;
    const char* host;
    int port;
  } cases[] = {
      {"localhost:7933", "localhost", 7933},
      {"a:b:81", "a:b", 81},
      {"host:", "host:", 7933},
      {"host", "host", 7933},
      {"10.0.0.2:80x", "10.0.0.2:80x", 7933},
      {":9000", "", 9000},
      {"h:99999999999", "h", 0},  // no port can be that: connecting fails
  };
  for (const Case& c : cases) {
    Main::Address a = Main::parse_address(c.text);
    EXPECT_EQ(a.host, c.host) << c.text;
    EXPECT_EQ(a.port, c.port) << c.text;
  }
}

TEST_F(AttachTest, LengthsAndBodiesAreTakenAsTheyArrive) {
  TestServer server;
  Main::ServerConnection& c = attach(server);
  std::string body = record(0, 0);

  // Exactly the four bytes of a length: nothing is read until more arrives.
  server.send(length(std::uint32_t(body.size())));
  ASSERT_TRUE(buffered(c, 4));
  frame();
  EXPECT_EQ(c.pending, 0u);
  EXPECT_EQ(c.socket->bytesAvailable(), 4u);

  // The body over three frames: handed on once its last byte is there.
  server.send(body.substr(0, 1));
  ASSERT_TRUE(buffered(c, 5));
  frame();
  EXPECT_EQ(c.pending, body.size());
  server.send(body.substr(1, body.size() - 2));
  ASSERT_TRUE(buffered(c, body.size() - 1));
  frame();
  EXPECT_EQ(session("s1:0"), nullptr);
  server.send(body.substr(body.size() - 1));
  ASSERT_TRUE(buffered(c, body.size()));
  ASSERT_TRUE(frames_until([&] { return session("s1:0") != nullptr; }));
  EXPECT_EQ(session("s1:0")->frame_count(), 1u);

  // Two messages, in order; then a length of 0 is consumed and hands nothing on, and what follows
  // it is read in the same frame: an empty message costs nothing.
  std::string two = message(record(0, 1)) + message(record(0, 2));
  server.send(two);
  ASSERT_TRUE(buffered(c, two.size()));
  ASSERT_TRUE(frames_until([&] { return session("s1:0")->frame_count() >= 3; }));
  ASSERT_EQ(session("s1:0")->frame_count(), 3u);
  EXPECT_EQ(session("s1:0")->frame(1).id, 1);
  EXPECT_EQ(session("s1:0")->frame(2).id, 2);
  std::string after_empty = length(0) + message(record(0, 3));
  server.send(after_empty);
  ASSERT_TRUE(buffered(c, after_empty.size()));
  frame();
  EXPECT_EQ(c.socket->bytesAvailable(), 0u);
  ASSERT_TRUE(frames_until([&] { return session("s1:0")->frame_count() >= 4; }));
  EXPECT_EQ(session("s1:0")->frame_count(), 4u);
  EXPECT_EQ(c.socket->bytesAvailable(), 0u);
  EXPECT_TRUE(session("s1:0")->connected());
}

// The interface thread only moves a server's record texts out of the socket; they reach the
// window parsed, through the inbox, in the connection's own lane, as a player's records do.
TEST_F(AttachTest, ServerRecordsArriveParsedThroughTheInbox) {
  TestServer server;
  Main::ServerConnection& c = attach(server);
  std::string all = message(record(3, 0)) + message("not json") + message(record(3, 1));
  server.send(all);
  ASSERT_TRUE(buffered(c, all.size()));
  frame();  // its drain comes before the socket is read: what was read waits for the next one
  EXPECT_EQ(c.socket->bytesAvailable(), 0u);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (main->inbox->size() < 2 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::vector<std::pair<int, std::int32_t>> taken;  // source, frame id
  main->inbox->take([] { return true; }, [&](int source, ingest::Message& m) {
    auto* r = std::get_if<ingest::Record>(&m);
    ASSERT_NE(r, nullptr) << "message kind " << m.index();
    EXPECT_EQ(r->inst_key, "3");
    taken.emplace_back(source, r->id);
  });
  EXPECT_EQ(taken, (std::vector<std::pair<int, std::int32_t>>{{c.serial, 0}, {c.serial, 1}}));
  EXPECT_EQ(session("s1:3"), nullptr);  // taken by the test, not the window
}

TEST_F(AttachTest, SessionsOfServersStayApartFromTheLocalOnesAndFromEachOther) {
  TestServer a, b;
  main->inbox->post(std::string(record(0, 0)));  // the local listener's session 0
  Main::ServerConnection& first = attach(a);
  Main::ServerConnection& again = attach(a);  // the same server a second time
  Main::ServerConnection& other = attach(b);
  std::string to_first = message(record(0, 0)) + message(record(0, 1)), to_again = message(record(0, 0)),
              to_other = message(record(0, 0)) + message(record(0, 1)) + message(record(0, 2));
  a.send(to_first, 0);
  a.send(to_again, 1);
  b.send(to_other);
  ASSERT_TRUE(buffered(first, to_first.size()) && buffered(again, to_again.size()) &&
              buffered(other, to_other.size()));
  ASSERT_TRUE(frames_until([&] {
    return session("0") && session("s1:0") && session("s1:0")->frame_count() >= 2 && session("s2:0") &&
           session("s3:0") && session("s3:0")->frame_count() >= 3;
  }));

  ASSERT_EQ(main->flm_sessions.size(), 4u);
  EXPECT_EQ(session("0")->frame_count(), 1u);
  EXPECT_EQ(session("s1:0")->frame_count(), 2u);
  EXPECT_EQ(session("s2:0")->frame_count(), 1u);
  EXPECT_EQ(session("s3:0")->frame_count(), 3u);
  std::string pa = "127.0.0.1:" + std::to_string(a.port);
  EXPECT_EQ(session("0")->origin(), "");
  EXPECT_EQ(session("s1:0")->origin(), pa);
  EXPECT_EQ(session("s2:0")->origin(), pa + " (attach 2)");
  EXPECT_EQ(session("s3:0")->origin(), "127.0.0.1:" + std::to_string(b.port));

  // The tiles say where their sessions come from; the local one has no such line.
  for (int i = 0; i < LumoraClientGUI::TILE_UPDATE_FRAMES; ++i) frame();
  auto* remote = main->gui->view_of(session("s3:0"));
  ASSERT_NE(remote->origin, nullptr);
  EXPECT_EQ(remote->origin->text(), "from 127.0.0.1:" + std::to_string(b.port));
  EXPECT_EQ(remote->connection->text(), "#s3:0");
  EXPECT_EQ(main->gui->view_of(session("0"))->origin, nullptr);
  // Pointing at a remote tile tells the whole of it.
  display::Point at = main->gui->tile_of(session("s2:0"))->localToGlobal(display::Point(60, 20));
  app.move(at.x, at.y);
  ASSERT_TRUE(main->gui->tooltip->showing());
  EXPECT_EQ(main->gui->tooltip->lines()[1], "from " + pa + " (attach 2)");
  EXPECT_EQ(main->gui->tooltip->lines()[2], "connected");
  // A session name reaches the remote session's own tile.
  std::string name = message("{\"session_name\":\"game.swf\",\"inst_id\":0}");
  b.send(name);
  ASSERT_TRUE(buffered(other, name.size()));
  ASSERT_TRUE(frames_until([&] { return session("s3:0")->name() == "game.swf"; }));
  EXPECT_NE(session("0")->name(), "game.swf");
  std::filesystem::create_directories(LUMORA_ARTIFACT_DIR);
  app.app->snapshot_png(std::string(LUMORA_ARTIFACT_DIR) + "/attach_tiles.png");
}

TEST_F(AttachTest, AnOversizedLengthClosesOnlyThatConnectionAndSaysWhy) {
  TestServer bad, good, silent;
  Main::ServerConnection& c = attach(bad);
  Main::ServerConnection& g = attach(good);
  Main::ServerConnection& quiet = attach(silent);
  std::string to_bad = message(record(0, 0)) + length(Main::MAX_RECORD_BYTES + 1) + "more",
              to_good = message(record(0, 0)), to_silent = length(0xFFFFFFFFu) + "x";
  bad.send(to_bad);
  good.send(to_good);
  silent.send(to_silent);  // no session yet: the note goes under the control
  ASSERT_TRUE(buffered(c, to_bad.size()) && buffered(g, to_good.size()) && buffered(quiet, to_silent.size()));
  ASSERT_TRUE(frames_until([&] { return c.ended && quiet.ended && session("s2:0") != nullptr; }));

  EXPECT_TRUE(c.ended);
  EXPECT_EQ(c.socket, nullptr);
  ASSERT_NE(session("s1:0"), nullptr);
  EXPECT_FALSE(session("s1:0")->connected());
  EXPECT_EQ(session("s1:0")->frame_count(), 1u);
  EXPECT_EQ(session("s1:0")->note(), "closed: record length 16,777,217 bytes (over 16 MiB)");
  EXPECT_NE(logged().find("sent a record length of 16777217 bytes, more than any record: closing the connection"),
            std::string::npos)
      << logged();
  bool closed = false;
  ASSERT_TRUE(pump_until([&] {
    bad.received(0, &closed);
    return closed;
  }));

  ASSERT_NE(main->gui->attach_note(), nullptr);
  EXPECT_NE(main->gui->attach_note()->text().find(std::to_string(silent.port)), std::string::npos);
  EXPECT_NE(main->gui->attach_note()->text().find("4,294,967,295"), std::string::npos) << main->gui->attach_note()->text();

  // The other server goes on.
  to_good = message(record(0, 1));
  good.send(to_good);
  ASSERT_TRUE(buffered(g, to_good.size()));
  ASSERT_TRUE(frames_until([&] { return session("s2:0")->frame_count() >= 2; }));
  EXPECT_TRUE(session("s2:0")->connected());
  EXPECT_EQ(session("s2:0")->frame_count(), 2u);

  // The tile shows the note on its second line.
  for (int i = 0; i < LumoraClientGUI::TILE_UPDATE_FRAMES; ++i) frame();
  auto* v = main->gui->view_of(session("s1:0"));
  EXPECT_EQ(v->connection->text(), "#s1:0 ended");
  EXPECT_EQ(v->origin->text().rfind("closed", 0), 0u) << v->origin->text();
}

TEST_F(AttachTest, BadBodiesAreSkippedAndTheStreamGoesOn) {
  TestServer server;
  Main::ServerConnection& c = attach(server);
  std::string all = message("not json at all") + message("{\"id\":1}") + message("[1,2,3]") +
                    message(std::string("\xff\xfe{", 3)) + message(record(5, 0));
  server.send(all);
  ASSERT_TRUE(buffered(c, all.size()));
  ASSERT_TRUE(frames_until([&] { return session("s1:5") != nullptr; }));
  ASSERT_EQ(main->flm_sessions.size(), 1u);
  EXPECT_EQ(session("s1:5")->frame_count(), 1u);
  EXPECT_FALSE(c.ended);
  std::string l = logged();
  std::size_t skipped = 0;
  for (std::size_t at = 0; (at = l.find("skipping a record that is not valid JSON", at)) != std::string::npos; ++at)
    ++skipped;
  EXPECT_EQ(skipped, 4u) << l;
}

// A server's numbers are checked: an inst_id or id that is no non-negative integer (or an id past
// 32 bits), or a duration that is no integer, is skipped with a log line and makes nothing.
TEST_F(AttachTest, RecordsWhoseNumbersAreNoNumbersOfOursAreSkipped) {
  TestServer server;
  Main::ServerConnection& c = attach(server);
  const char* bad[] = {
      "{\"id\":0,\"inst_id\":\"x\",\"duration\":{\"total\":1}}",
      "{\"id\":0,\"inst_id\":-1,\"duration\":{\"total\":1}}",
      "{\"id\":0,\"inst_id\":1.5,\"duration\":{\"total\":1}}",
      "{\"id\":-5,\"inst_id\":3,\"duration\":{\"total\":1}}",
      "{\"id\":99999999999,\"inst_id\":3,\"duration\":{\"total\":1}}",
      "{\"id\":\"1\",\"inst_id\":3,\"duration\":{\"total\":1}}",
      "{\"id\":0,\"inst_id\":3,\"duration\":{\"total\":\"x\"}}",
      "{\"id\":0,\"inst_id\":3,\"duration\":{\"total\":1,\"as\":2.5}}",
      "{\"id\":0,\"inst_id\":3,\"duration\":7}",
  };
  std::string all;
  for (const char* b : bad) all += message(b);
  all += message(record(3, 0));
  server.send(all);
  ASSERT_TRUE(buffered(c, all.size()));
  ASSERT_TRUE(frames_until([&] { return session("s1:3") != nullptr; }));
  ASSERT_EQ(main->flm_sessions.size(), 1u);
  EXPECT_EQ(session("s1:3")->frame_count(), 1u);
  EXPECT_EQ(session("s1:3")->frame(0).id, 0);
  std::string l = logged();
  std::size_t skipped = 0;
  for (std::size_t at = 0; (at = l.find("skipping a record", at)) != std::string::npos; ++at) ++skipped;
  EXPECT_EQ(skipped, std::size_t(std::size(bad))) << l;
}

// Empty messages hand nothing on and take no share of a frame: with no time to spare, the one
// record a frame may read is the record behind thousands of them.
TEST_F(AttachTest, EmptyMessagesCostNothing) {
  TestServer server;
  Main::ServerConnection& c = attach(server);
  main->server_budget_ms = 0;
  std::string all, last = message(record(0, 1));
  for (int i = 0; i < 5000; ++i) all += length(0);
  all += message(record(0, 0)) + last;
  server.send(all);
  ASSERT_TRUE(buffered(c, all.size()));
  frame();
  EXPECT_EQ(c.socket->bytesAvailable(), last.size());
  ASSERT_TRUE(frames_until([&] { return session("s1:0") && session("s1:0")->frame_count() >= 2; }));
  EXPECT_EQ(session("s1:0")->frame_count(), 2u);
}

// A player of the server goes away: the server says so, and its tile ends as a local one does,
// with the same log line; a late record for a session never seen makes nothing.
TEST_F(AttachTest, ASessionEndedAtTheServerEndsItsTile) {
  TestServer server;
  Main::ServerConnection& c = attach(server);
  std::string all = message(record(2, 0)) + message(record(2, 1)) + message(record(4, 0)) +
                    message("{\"session_ended\":true,\"inst_id\":2,\"frames\":2}") +
                    message("{\"session_ended\":true,\"inst_id\":9,\"frames\":5}") +
                    message("{\"session_ended\":true,\"inst_id\":4,\"frames\":\"x\"}") +
                    message(record(7, 0));  // once its session is there, all before it have been taken
  server.send(all);
  ASSERT_TRUE(buffered(c, all.size()));
  ASSERT_TRUE(frames_until([&] { return session("s1:7") != nullptr; }));
  EXPECT_FALSE(session("s1:2")->connected());
  EXPECT_EQ(session("s1:2")->frame_count(), 2u);
  EXPECT_TRUE(session("s1:4")->connected());  // its end record was no end record
  EXPECT_EQ(session("s1:9"), nullptr);
  EXPECT_FALSE(c.ended);
  EXPECT_NE(logged().find("Session s1:2 ended: 2 frames"), std::string::npos) << logged();
  for (int i = 0; i < LumoraClientGUI::TILE_UPDATE_FRAMES; ++i) frame();
  EXPECT_EQ(main->gui->view_of(session("s1:2"))->connection->text(), "#s1:2 ended");
}

// A server that closes a profiler says why first; every tile of that server shows the reason.
TEST_F(AttachTest, AServerThatClosesSaysWhyOnItsTiles) {
  TestServer server;
  Main::ServerConnection& c = attach(server);
  std::string all = message(record(0, 0)) + message(record(1, 0)) +
                    message("{\"server_closing\":\"too slow: 64.0 MB of live records waiting\"}");
  server.send(all);
  server.shutdown_send();
  ASSERT_TRUE(buffered(c, all.size()));
  ASSERT_TRUE(pump_until([&] { return c.closed; }));
  ASSERT_TRUE(frames_until([&] { return c.ended; }));
  for (const char* key : {"s1:0", "s1:1"}) {
    EXPECT_FALSE(session(key)->connected()) << key;
    EXPECT_EQ(session(key)->note(), "too slow: 64.0 MB of live records waiting") << key;
  }
  EXPECT_NE(logged().find("is closing the connection: too slow"), std::string::npos) << logged();
}

TEST_F(AttachTest, KeepAliveEveryTwoSecondsUntilTheServerCloses) {
  TestServer server;
  Main::ServerConnection& c = attach(server);
  // What the profiler wrote goes out at the end of a rendered frame.
  auto arrived = [&](std::size_t n) {
    Socket::flush_all();
    return pump_until([&] { return server.received().size() >= n; });
  };

  app.advance(1990);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(server.received(), "");
  app.advance(20);  // 2 s
  ASSERT_TRUE(arrived(4));
  EXPECT_EQ(server.received(), std::string(4, '\0'));
  app.advance(1950);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(server.received().size(), 4u);
  app.advance(60);  // 4 s
  ASSERT_TRUE(arrived(8));
  EXPECT_EQ(server.received(), std::string(8, '\0'));

  // The server sends its last records and closes; with one record read per frame they still all
  // come in, and only then do the sessions end.
  main->server_budget_ms = 0;
  server.send(message(record(0, 0)) + message(record(1, 0)) + message(record(0, 1)));
  server.shutdown_send();
  ASSERT_TRUE(pump_until([&] { return c.closed; }));
  EXPECT_EQ(GlobalTimer::timers[std::size_t(c.keep_alive)], nullptr);
  bool ended_early = false;
  ASSERT_TRUE(frames_until([&] {
    for (const char* key : {"s1:0", "s1:1"})
      if (!c.ended && session(key) && !session(key)->connected()) ended_early = true;
    return c.ended;
  }));
  EXPECT_FALSE(ended_early);
  EXPECT_EQ(session("s1:0")->frame_count(), 2u);
  EXPECT_EQ(session("s1:1")->frame_count(), 1u);
  EXPECT_FALSE(session("s1:0")->connected());
  EXPECT_FALSE(session("s1:1")->connected());
  EXPECT_EQ(session("s1:0")->note(), "");
  EXPECT_NE(logged().find("closed the connection"), std::string::npos);

  // Nothing more is written: the profiler's side is closed after the two keep-alives.
  app.advance(6000);
  bool closed = false;
  ASSERT_TRUE(pump_until([&] {
    server.received(0, &closed);
    return closed;
  }));
  EXPECT_EQ(server.received().size(), 8u);
  for (int i = 0; i < LumoraClientGUI::TILE_UPDATE_FRAMES; ++i) frame();
  EXPECT_EQ(main->gui->view_of(session("s1:0"))->connection->text(), "#s1:0 ended");
}

TEST_F(AttachTest, AFastServerWaitsInTcpAndARecordLargerThanTheReadAheadStillArrives) {
  TestServer server;
  Main::ServerConnection& c = attach(server);
  // 12 MiB of small records, then one of 5 MiB: more than the socket reads ahead.
  const std::string pad(4000, 'p');
  std::string stream;
  main->server_budget_ms = Main::SERVER_BUDGET_MS;
  for (int i = 0; i < 3000; ++i) stream += message(record(0, i, ",\"pad\":\"" + pad + "\""));
  stream += message(record(0, 3000, ",\"pad\":\"" + std::string(5u << 20, 'q') + "\""));
  std::thread writer([&] { server.send(stream); });
  auto done = [&] { return session("s1:0") && session("s1:0")->frame_count() >= 3001; };
  std::size_t most = 0;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done() && std::chrono::steady_clock::now() < limit) {
    Socket::pump_all();
    if (c.socket) most = std::max(most, c.socket->bytesAvailable());
    frame();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  writer.join();
  ASSERT_NE(session("s1:0"), nullptr);
  EXPECT_EQ(session("s1:0")->frame_count(), 3001u);
  // Buffered: at most the read-ahead (raised for the large record) and one read more.
  EXPECT_LE(most, (6u << 20) + 16384);
  EXPECT_EQ(c.socket->readAhead(), Socket::DEFAULT_READ_AHEAD);
}

// ---- The prompt

TEST_F(AttachTest, ThePromptSitsInTheMiddleInFrontOfEverything) {
  main->ui_server_request([](const std::shared_ptr<Socket>&) {});
  ASSERT_NE(main->prompt, nullptr);
  auto& p = *main->prompt;
  EXPECT_EQ(p.label->text(), "Attach to Lumora server at: ");
  EXPECT_EQ(p.input.input->text(), Main::SERVER_TEXT);
  EXPECT_EQ(p.input.input->width(), 170);  // an input 200 wide at size 17
  double lw = p.label->width();
  EXPECT_EQ(p.label->x(), static_cast<double>(static_cast<long>(-(lw + p.input.bug))) * 0.5);
  EXPECT_EQ(p.label->y(), -p.label->height() * 0.5);
  EXPECT_EQ(p.input.cont->x(), p.label->x() + lw);
  EXPECT_EQ(p.input.cont->y(), p.label->y());
  int n = main->numChildren();
  EXPECT_EQ(main->getChildAt(n - 2), p.label);
  EXPECT_EQ(main->getChildAt(n - 1), p.input.cont);
  EXPECT_EQ(app.stage().focus(), p.input.input.get());
  std::filesystem::create_directories(LUMORA_ARTIFACT_DIR);
  app.app->snapshot_png(std::string(LUMORA_ARTIFACT_DIR) + "/attach_prompt.png");
}

TEST_F(AttachTest, CtrlRAndTheControlOpenOnePromptAndEscapeClosesIt) {
  int before = main->numChildren();
  app.key('R', true);
  ASSERT_NE(main->prompt, nullptr);
  EXPECT_EQ(main->numChildren(), before + 3);
  auto first = main->prompt;
  app.stage().focus(nullptr);
  app.key('R');  // without Ctrl: nothing
  EXPECT_EQ(app.stage().focus(), nullptr);
  app.key('R', true);  // again: the same prompt takes the keyboard
  EXPECT_EQ(main->prompt, first);
  EXPECT_EQ(main->numChildren(), before + 3);
  EXPECT_EQ(app.stage().focus(), first->input.input.get());
  // Ctrl+A selects the offered address, and what is typed replaces it.
  app.key(display::Keyboard::A, true);
  app.type("example.org:7933");
  EXPECT_EQ(first->input.input->text(), "example.org:7933");
  app.key(display::Keyboard::ESCAPE);
  EXPECT_EQ(main->prompt, nullptr);
  EXPECT_EQ(main->numChildren(), before);

  // The control under the tiles, which moves down as tiles come.
  auto control = main->gui->attach_control();
  ASSERT_NE(control, nullptr);
  EXPECT_EQ(control->y(), 0);
  main->inbox->post(std::string(record(0, 0)));
  frame();
  EXPECT_EQ(control->y(), 46);
  display::Point at = control->localToGlobal(display::Point(20, 10));
  app.click(at.x, at.y);
  ASSERT_NE(main->prompt, nullptr);
  // The graphs' keys stay out of the field: Right does not move the view behind it.
  main->gui->sel_ctrl->start_sel = main->gui->sel_ctrl->end_sel = 0;
  app.key(display::Keyboard::RIGHT);
  EXPECT_EQ(main->gui->sel_ctrl->end_sel, 0);
  app.key(display::Keyboard::ESCAPE);
  EXPECT_EQ(main->prompt, nullptr);
}

TEST_F(AttachTest, AFailedConnectShakesThePromptAndItCanBeSubmittedAgain) {
  int refused;
  {
    TestServer gone;
    refused = gone.port;
  }  // nothing listens there now
  TestServer server;
  main->request_attach();
  auto p = main->prompt;
  double x0 = p->input.cont->x();
  p->input.input->text("127.0.0.1:" + std::to_string(refused));
  app.key(display::Keyboard::ENTER);
  EXPECT_NE(logged().find("Connecting to host=127.0.0.1, port=" + std::to_string(refused)), std::string::npos);
  ASSERT_TRUE(pump_until([&] { return logged().find("Error, connect failed!") != std::string::npos; }));
  app.advance(100);
  EXPECT_NE(p->input.cont->x(), x0);  // shaking
  app.advance(400);
  EXPECT_EQ(p->input.cont->x(), x0);
  EXPECT_EQ(main->prompt, p);
  EXPECT_NE(p->input.cont->parent(), nullptr);
  ASSERT_NE(main->gui->attach_note(), nullptr);
  EXPECT_NE(main->gui->attach_note()->text().find("Cannot connect"), std::string::npos);

  // The same prompt, a server that answers: both parts fade, the field goes, the receiver starts.
  p->input.input->text("127.0.0.1:" + std::to_string(server.port));
  app.key(display::Keyboard::ENTER);
  ASSERT_TRUE(pump_until([&] { return p->connected; }));
  EXPECT_NE(logged().find("Socket connect succeeded!"), std::string::npos);
  EXPECT_EQ(main->prompt, nullptr);
  EXPECT_FALSE(p->label->mouseEnabled());
  EXPECT_TRUE(main->servers.empty());  // the socket is handed on when the fade has ended
  app.advance(200);
  EXPECT_GT(p->input.cont->alpha(), 0);
  EXPECT_LT(p->input.cont->alpha(), 1);
  app.advance(300);
  EXPECT_EQ(p->input.cont->parent(), nullptr);
  EXPECT_EQ(p->label->parent(), nullptr);
  EXPECT_EQ(p->backdrop->parent(), nullptr);
  ASSERT_EQ(main->servers.size(), 1u);
  ASSERT_GE(server.take(), 0);
  std::string first = message(record(2, 0));
  server.send(first);
  ASSERT_TRUE(buffered(*main->servers[0], first.size()));
  ASSERT_TRUE(frames_until([&] { return session("s1:2") != nullptr; }));
  EXPECT_EQ(main->gui->attach_note(), nullptr);  // a new prompt cleared it
}
