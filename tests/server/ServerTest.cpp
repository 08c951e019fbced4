// lumora-server as a user runs it: players from lumora-feed, profilers as test clients speaking the wire format.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ProfilerClient.h"
#include "RelayTestSupport.h"

using namespace std::chrono_literals;
using namespace relay_testing;

namespace {

// A lumora-server child process on free loopback ports, with its log lines.
class ServerProcess {
 public:
  explicit ServerProcess(std::vector<std::string> args) {
    bool players = false, serve = false;
    for (auto& a : args) {
      players |= a == "--players";
      serve |= a == "--serve";
    }
    if (!players) args.insert(args.end(), {"--players", "127.0.0.1:0"});
    if (!serve) args.insert(args.end(), {"--serve", "127.0.0.1:0"});
    int out[2];
    if (::pipe(out) != 0) return;
    _pid = ::fork();
    if (_pid == 0) {
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      ::close(out[0]);
      ::close(out[1]);
      std::vector<char*> argv{const_cast<char*>(LUMORA_SERVER_EXE)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(LUMORA_SERVER_EXE, argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    _reader = std::thread([this, fd = out[0]] {
      std::string pending;
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        pending.append(buf, std::size_t(n));
        std::lock_guard lock(_mutex);
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
          _lines.push_back(pending.substr(0, nl));
        _changed.notify_all();
      }
      ::close(fd);
    });
    std::smatch m;
    if (wait_for("Waiting for FLM on ")) {
      std::regex re("Waiting for FLM on ([0-9]+)");
      for (auto& l : lines())
        if (std::regex_search(l, m, re)) players_port = std::uint16_t(std::stoi(m[1]));
    }
    std::regex re("Serving profilers on [^ ]*:([0-9]+);");
    for (auto& l : lines())
      if (std::regex_search(l, m, re)) serve_port = std::uint16_t(std::stoi(m[1]));
  }

  ~ServerProcess() {
    if (_pid > 0 && !_stopped) stop();
    if (_reader.joinable()) _reader.join();
  }

  // Ends it as a user would (SIGTERM) and gives its exit status.
  int stop() {
    _stopped = true;
    ::kill(_pid, SIGTERM);
    int status = 0;
    ::waitpid(_pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Waits until `count` log lines hold `text`.
  bool wait_for(const std::string& text, std::size_t count = 1, std::chrono::seconds limit = 60s) {
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, limit, [&] { return count_locked(text) >= count; });
  }
  std::size_t count(const std::string& text) {
    std::lock_guard lock(_mutex);
    return count_locked(text);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(_mutex);
    return _lines;
  }
  std::string log() {
    std::string all;
    for (auto& l : lines()) all += l + "\n";
    return all;
  }

  std::uint16_t players_port = 0, serve_port = 0;

 private:
  std::size_t count_locked(const std::string& text) const {
    std::size_t n = 0;
    for (auto& l : _lines) n += l.find(text) != std::string::npos;
    return n;
  }

  pid_t _pid = -1;
  bool _stopped = false;
  std::thread _reader;
  std::mutex _mutex;
  std::condition_variable _changed;
  std::vector<std::string> _lines;
};

int run_feed(std::uint16_t port, const std::string& options) {
  std::string cmd = std::string(LUMORA_FEED_EXE) + " --port " + std::to_string(port) + " " + options + " >/dev/null";
  int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(Server, CommandLine) {
  std::string exe = LUMORA_SERVER_EXE;
  EXPECT_EQ(std::system((exe + " --help | grep -q -- '--allow'").c_str()), 0);
  for (const char* bad : {"--keep 0", "--serve nowhere", "--allow 10.0.0.0/40", "--players", "--bogus"}) {
    std::string out = ::testing::TempDir() + "server-bad-option.err";
    int status = std::system((exe + " " + bad + " >/dev/null 2>" + out).c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << bad;
    EXPECT_EQ(std::system(("grep -q '^lumora-server: ' " + out).c_str()), 0) << bad;
  }
}

// Three players at ten times real time; one profiler from the start, one that stops reading (with
// a queue far smaller than the records), and one that attaches after the players have finished.
// The first and the last get every record in the same order, the late one from the start; the
// slow one is closed, alone, having got a prefix of that same order and then the reason, and the
// players never noticed.
TEST(Server, LateAndSlowProfilers) {
  const int sessions = 3, frames = 1500;
  // The slow one's records (30 MB) are far more than the ceiling (8 times the queue) and the
  // kernel's buffers together; the steady one may go over the queue for a moment.
  // The history is kept by frames, so that the ceiling is the queue's alone (a history kept by
  // size lets a backlog grow as large as it before a profiler is closed at once).
  ServerProcess server({"--profiler-queue", "1MB", "--keep", "100000"});
  ASSERT_NE(server.players_port, 0) << server.log();
  ASSERT_NE(server.serve_port, 0) << server.log();
  ProfilerClient steady(server.serve_port, true);
  ProfilerClient slow(server.serve_port, false, /*held=*/true);
  ASSERT_TRUE(steady.connected && slow.connected);
  ASSERT_TRUE(server.wait_for(" attached; ", 2));

  EXPECT_EQ(run_feed(server.players_port, "--heavy --fps 600 --sessions 3 --frames 1500"), 0);
  ASSERT_TRUE(server.wait_for(") ended after 1500 frames", sessions)) << server.log();
  EXPECT_EQ(server.count(" connected from 127.0.0.1:"), std::size_t(sessions));
  const std::size_t all = sessions * (frames + 2);  // each session's name, frames and end
  EXPECT_TRUE(server.wait_for("closed: too slow, ")) << server.log();
  // It reads again at once: the server gives a closed profiler a while to take its notice, and
  // on a busy machine the steady one's records below may take longer than that.
  slow.hold(false);
  ASSERT_TRUE(steady.wait_records(all)) << steady.records().size() << server.log();
  EXPECT_EQ(server.count("closed: too slow"), 1u);

  // Every frame of every stream, in order, with the player's own figures.
  const std::vector<std::string> got = steady.records();
  ASSERT_EQ(got.size(), all);
  BySession b = by_session(got);
  ASSERT_EQ(b.ids.size(), std::size_t(sessions));
  std::map<std::uint64_t, std::vector<long long>> sent;  // the totals of stream `seed`
  for (std::uint64_t seed = 1; seed <= std::uint64_t(sessions); ++seed) {
    std::vector<feed::FrameExpectation> want;
    feed::FeedProfile profile = feed::FeedProfile::heavy();
    profile.fps = 600;
    feed::StreamGenerator::generate(profile, seed, frames, &want);
    for (auto& f : want) sent[seed].push_back(f.total);
  }
  std::set<std::uint64_t> streams;
  for (auto& [inst, ids] : b.ids) {
    EXPECT_EQ(ids, iota(0, frames - 1)) << "session " << inst;
    EXPECT_EQ(b.names[inst], 1);
    EXPECT_EQ(b.ended[inst], frames) << "session " << inst;
    for (auto& [seed, totals] : sent)
      if (totals == b.totals[inst]) streams.insert(seed);
  }
  EXPECT_EQ(streams.size(), std::size_t(sessions));  // each session is one stream, whole

  // The slow one got what the kernel had taken for it and what was being written, a prefix of
  // the same order, then the reason, then the close.
  EXPECT_TRUE(slow.wait_closed());
  std::vector<std::string> partial = slow.records();
  ASSERT_FALSE(partial.empty());
  const Parsed notice = parse(partial.back());
  EXPECT_NE(notice.closing.find("too slow, "), std::string::npos) << partial.back();
  EXPECT_NE(notice.closing.find(" MB of live records waiting for it"), std::string::npos) << partial.back();
  partial.pop_back();
  ASSERT_LT(partial.size(), got.size());
  for (std::size_t k = 0; k < partial.size(); ++k) ASSERT_EQ(partial[k], got[k]) << "record " << k;
  EXPECT_EQ(server.count("did not take the server's notice"), 0u) << server.log();

  // The late one gets the sessions as they were, ends included: byte for byte, in the order the
  // players' records arrived.
  ProfilerClient late(server.serve_port, true);
  ASSERT_TRUE(late.wait_records(all));
  EXPECT_TRUE(late.records() == got);
  EXPECT_EQ(server.stop(), 0);
}

TEST(Server, OnlyKeepAlivesAreTakenFromAProfiler) {
  ServerProcess server({});
  ProfilerClient steady(server.serve_port, true);
  ProfilerClient chatty(server.serve_port, false);
  ASSERT_TRUE(steady.connected && chatty.connected);
  ASSERT_TRUE(server.wait_for(" attached; ", 2));
  chatty.send_word(0);  // a keep-alive: taken and ignored
  chatty.send_word(0x7f000001);
  EXPECT_TRUE(chatty.wait_closed());
  EXPECT_TRUE(server.wait_for("closed: it sent 0x7f000001, which is no keep-alive")) << server.log();
  EXPECT_EQ(by_session(chatty.records()).closing,
            std::vector<std::string>{"the server closed this connection: it sent 0x7f000001, which is no keep-alive"});

  std::this_thread::sleep_for(300ms);  // the steady one keeps sending keep-alives meanwhile
  EXPECT_EQ(run_feed(server.players_port, "--fast --frames 200"), 0);
  ASSERT_TRUE(steady.wait_records(201));
  EXPECT_EQ(by_session(steady.records()).ids.begin()->second, iota(0, 199));
  EXPECT_EQ(server.count("detached"), 0u);
  EXPECT_EQ(server.stop(), 0);
}

TEST(Server, AllowLetsOnlyTheNamedAddressesAttach) {
  {
    // Only where loopback answers on 127.0.0.2 as well (Linux does for all of 127/8).
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (!ok) GTEST_SKIP() << "cannot bind 127.0.0.2 here";
  }
  ServerProcess server({"--allow", "127.0.0.2/32"});
  EXPECT_EQ(run_feed(server.players_port, "--fast --frames 50"), 0);
  ASSERT_TRUE(server.wait_for("ended after 50 frames"));

  ProfilerClient stranger(server.serve_port, true, false, "127.0.0.1");
  ASSERT_TRUE(stranger.connected);
  EXPECT_TRUE(stranger.wait_closed());
  EXPECT_EQ(stranger.records(), std::vector<std::string>{"{\"server_closing\":\"the server does not let this address attach\"}"});
  EXPECT_TRUE(server.wait_for("Profiler 127.0.0.1:")) << server.log();
  EXPECT_EQ(server.count("refused: its address is not allowed (--allow 127.0.0.2/32)"), 1u) << server.log();

  ProfilerClient friendly(server.serve_port, true, false, "127.0.0.2");
  ASSERT_TRUE(friendly.connected);
  EXPECT_TRUE(friendly.wait_records(51));
  EXPECT_TRUE(server.wait_for("Profiler 127.0.0.2:")) << server.log();
  EXPECT_EQ(server.stop(), 0);
}

// Two players one after the other with room for 200 frames: the first, alone, is trimmed while it
// plays; once the second plays, the two share the room, so the first (ended) keeps half of it
// rather than being pushed out. A profiler attaching at the end gets each one's newest frames,
// and resolves every name in them as the live profiler does.
TEST(Server, KeepSharesTheRoomBetweenSessionsAndFoldsNames) {
  ServerProcess server({"--keep", "200"});
  ProfilerClient live(server.serve_port, true);
  ASSERT_TRUE(live.connected);
  EXPECT_EQ(run_feed(server.players_port, "--fast --heavy --frames 300 --seed 1"), 0);
  ASSERT_TRUE(server.wait_for("Player 0 (Demo.swf) ended after 300 frames"));
  EXPECT_EQ(run_feed(server.players_port, "--fast --heavy --frames 300 --seed 5"), 0);
  ASSERT_TRUE(server.wait_for("Player 1 (Demo.swf) ended after 300 frames"));
  ASSERT_TRUE(live.wait_records(604));
  EXPECT_EQ(server.count("Live session 0 (Demo.swf) holds the most of 200 frames"), 1u) << server.log();
  EXPECT_EQ(server.count("Live session 1 (Demo.swf) holds the most of 200 frames"), 1u) << server.log();
  EXPECT_EQ(server.count("Dropped session"), 0u) << server.log();

  ProfilerClient late(server.serve_port, true);
  ASSERT_TRUE(server.wait_for(" attached; ", 2));
  std::smatch m;
  std::size_t held = 0;
  for (auto& l : server.lines())
    if (std::regex_search(l, m, std::regex("attached; sending it the ([0-9]+) records held"))) held = std::stoul(m[1]);
  ASSERT_GT(held, 150u);
  ASSERT_LE(held, 204u);
  ASSERT_TRUE(late.wait_records(held));
  std::this_thread::sleep_for(100ms);
  const std::vector<std::string> got = late.records();
  ASSERT_EQ(got.size(), held);
  BySession b = by_session(got);
  ASSERT_EQ(b.ids.size(), 2u);
  for (int inst : {0, 1}) {
    SCOPED_TRACE("session " + std::to_string(inst));
    // Its newest frames, between its name and its end; about half the room each.
    const std::vector<int>& ids = b.ids[inst];
    ASSERT_GT(ids.size(), 80u);
    ASSERT_LT(ids.size(), 120u);
    EXPECT_EQ(ids, iota(300 - int(ids.size()), 299));
    EXPECT_EQ(b.names[inst], 1);
    EXPECT_EQ(b.ended[inst], 300);  // the frames it had, not those held

    // The late profiler's session resolves each frame as the live one's does.
    std::vector<std::string> mine, theirs;
    for (auto& r : live.records())
      if (parse(r).inst_id == inst) theirs.push_back(r);
    for (auto& r : got)
      if (parse(r).inst_id == inst) mine.push_back(r);
    auto whole = relay_testing::sessions_of(theirs);
    auto part = relay_testing::sessions_of(mine);
    const std::string key = std::to_string(inst);
    const store::FLMSession& w = *whole.at(key);
    const store::FLMSession& p = *part.at(key);
    EXPECT_EQ(p.stack_strings(), w.stack_strings());
    EXPECT_EQ(p.stack_map_count(), w.stack_map_count());
    const std::size_t skipped = w.frame_count() - p.frame_count();
    for (std::size_t k = 0; k < p.frame_count(); ++k)
      ASSERT_EQ(relay_testing::resolved(p, k), relay_testing::resolved(w, skipped + k)) << "frame " << k;
  }
  EXPECT_EQ(server.stop(), 0);
}

// As many players as a busy test farm brings at once, through the server to a profiler.
TEST(Server, ManyPlayersAtOnceAllReachTheProfiler) {
  const int players = 256, frames = 30;
  ServerProcess server({});
  ProfilerClient profiler(server.serve_port, true);
  ASSERT_TRUE(profiler.connected);
  ASSERT_TRUE(server.wait_for(" attached; "));
  EXPECT_EQ(run_feed(server.players_port, "--fast --sessions 256 --frames 30"), 0);
  ASSERT_TRUE(server.wait_for("ended after 30 frames", players)) << server.log();
  ASSERT_TRUE(profiler.wait_records(players * (frames + 2)));
  BySession b = by_session(profiler.records());
  ASSERT_EQ(b.ids.size(), std::size_t(players));
  for (auto& [inst, ids] : b.ids) {
    EXPECT_EQ(ids, iota(0, frames - 1)) << "session " << inst;
    EXPECT_EQ(b.ended[inst], frames) << "session " << inst;
  }
  EXPECT_EQ(server.stop(), 0);
}

// A server that is stopped tells each profiler so, after the records on their way, and then closes
// it; it does not wait long for a profiler that does not read (which, sending keep-alives to a
// closed connection, may never see the notice).
TEST(Server, ShuttingDownTellsEveryProfilerWhy) {
  ServerProcess server({});
  ProfilerClient first(server.serve_port, true), second(server.serve_port, false);
  ProfilerClient stuck(server.serve_port, true, /*held=*/true);
  ASSERT_TRUE(first.connected && second.connected && stuck.connected);
  ASSERT_TRUE(server.wait_for(" attached; ", 3));
  EXPECT_EQ(run_feed(server.players_port, "--fast --frames 100"), 0);
  ASSERT_TRUE(server.wait_for("ended after 100 frames"));
  ASSERT_TRUE(first.wait_records(102));
  EXPECT_EQ(server.stop(), 0);
  for (ProfilerClient* p : {&first, &second}) {
    EXPECT_TRUE(p->wait_closed());
    BySession b = by_session(p->records());
    EXPECT_EQ(b.ids[0], iota(0, 99));
    EXPECT_EQ(b.ended[0], 100);
    EXPECT_EQ(b.closing, std::vector<std::string>{"the server is shutting down"});
  }
  EXPECT_EQ(server.count("Profiler 127.0.0.1:"), 3u * 2u) << server.log();  // attached and closed
  EXPECT_EQ(server.count("closed: the server is shutting down"), 3u) << server.log();
}
