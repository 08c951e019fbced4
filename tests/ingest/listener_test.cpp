// The listener and its readers over real loopback sockets.
#include "ingest/FLMListener.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include "TestSupport.h"
#include "ingest/FLMUtil.h"
#include "sys/TcpStream.h"
#include "sys/Thread.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// Each test runs in a process of its own; give each its own port so tests can run side by side.
std::uint16_t test_port() {
  const char* name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::uint32_t h = 2166136261u;
  for (const char* p = name; *p; ++p) h = (h ^ std::uint8_t(*p)) * 16777619u;
  return static_cast<std::uint16_t>(20000 + h % 20000);
}

class Listener : public ::testing::Test {
 protected:
  void SetUp() override {
    ingest::FLMListener::host = "127.0.0.1";
    ingest::FLMListener::port = test_port();
    sys::ThreadHandle listener = sys::Thread::create(&ingest::FLMListener::start);
    listener.send(sys::Thread::current());
    // Wait until the port takes connections.
    for (int k = 0; k < 200; ++k) {
      try {
        sys::TcpStream probe = sys::TcpStream::connect("127.0.0.1", ingest::FLMListener::port);
        probe.write_all(policy_request());
        drain(probe);
        return;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(10ms);
      }
    }
    FAIL() << "listener never came up";
  }

  static std::string policy_request() { return std::string("<policy-file-request/>\0", 23); }
  static std::string drain(sys::TcpStream& s) {
    std::string got;
    std::uint8_t buf[1024];
    while (std::size_t n = s.read_some(buf, sizeof buf)) got.append(reinterpret_cast<char*>(buf), n);
    return got;
  }
  sys::TcpStream connect() { return sys::TcpStream::connect("127.0.0.1", ingest::FLMListener::port); }

  // Records that reach the interface thread, parsed; waits until `n` have come (or 10 s).
  std::vector<rapidjson::Document> records(std::size_t n) {
    std::vector<rapidjson::Document> out;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
      auto m = sys::Thread::current().mailbox().read_for(100ms);
      if (!m) continue;
      if (auto* s = std::any_cast<std::string>(&*m)) {
        out.emplace_back();
        out.back().Parse(s->c_str());
      }
    }
    return out;
  }
  // No record reaches the interface thread within `wait` (the end of a connection is no record).
  bool quiet(std::chrono::milliseconds wait) {
    auto until = std::chrono::steady_clock::now() + wait;
    for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
      auto m = sys::Thread::current().mailbox().read_for(std::chrono::duration_cast<std::chrono::milliseconds>(until - now));
      if (!m) return true;
      if (std::any_cast<std::string>(&*m)) return false;
    }
    return true;
  }

  static Bytes frames(int n, int delta = 100) {
    TinyStream t;
    t.value(".swf.name", "Test.swf");
    for (int k = 0; k < n; ++k) t.span(".as.work", delta / 2, delta / 2).time(".enter", delta - delta / 2);
    return t.bytes;
  }
};

}  // namespace

TEST_F(Listener, PolicyRequestGetsThePolicyFileAndUsesANumber) {
  sys::TcpStream first = connect();
  first.write_all(frames(1).data(), frames(1).size());
  auto before = records(2);
  ASSERT_EQ(before.size(), 2u);
  const int base = before[0]["inst_id"].GetInt();

  sys::TcpStream s = connect();
  s.write_all(policy_request());
  std::string answer = drain(s);
  EXPECT_EQ(answer.size(), 157u);
  EXPECT_EQ(answer, std::string(ingest::FLMUtil::POLICY_FILE) + '\0');
  EXPECT_TRUE(quiet(200ms));  // no session for it

  sys::TcpStream player = connect();
  player.write_all(frames(1).data(), frames(1).size());
  auto got = records(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["inst_id"].GetInt(), base + 2);  // the policy request took base + 1
  EXPECT_STREQ(got[0]["session_name"].GetString(), "Test.swf");
  EXPECT_EQ(got[1]["inst_id"].GetInt(), base + 2);
}

TEST_F(Listener, PlayersOneAfterAnotherGetNextNumbers) {
  int base = -1;
  for (int k = 0; k < 3; ++k) {
    sys::TcpStream player = connect();
    Bytes b = frames(2);
    player.write_all(b.data(), b.size());
    player.close();
    auto got = records(3);
    ASSERT_EQ(got.size(), 3u);
    if (base < 0) base = got[0]["inst_id"].GetInt();
    for (auto& r : got) EXPECT_EQ(r["inst_id"].GetInt(), base + k);
    EXPECT_EQ(got[2]["id"].GetInt(), 1);
    EXPECT_EQ(got[2]["offset"].GetInt(), 100);
  }
}

TEST_F(Listener, EndOfAConnectionIsReportedAfterItsRecords) {
  sys::TcpStream player = connect();
  Bytes b = frames(2);
  player.write_all(b.data(), b.size());
  player.close();
  int inst = -1, records_seen = 0;
  bool ended = false;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    auto m = sys::Thread::current().mailbox().read_for(100ms);
    if (!m) continue;
    if (auto* s = std::any_cast<std::string>(&*m)) {
      rapidjson::Document d;
      d.Parse(s->c_str());
      inst = d["inst_id"].GetInt();
      ++records_seen;
    } else if (auto* e = std::any_cast<ingest::FLMListener::ConnectionEnded>(&*m)) {
      ended = e->inst_id == inst;  // the probe's end in set-up may come first
    }
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(records_seen, 3);  // the name and two frames, all before the end
}

// Many players at once, while listening is being handed over: none refused or reset, every
// frame routed to its own connection.
TEST_F(Listener, ConcurrentPlayersDuringHandOver) {
  const int players = 12, per_player = 50;
  std::vector<std::thread> threads;
  for (int p = 0; p < players; ++p) {
    threads.emplace_back([this, p] {
      sys::TcpStream s = connect();
      Bytes b = frames(per_player, 100 + p);
      // Send in small pieces so values arrive split.
      for (std::size_t at = 0; at < b.size(); at += 7) s.write_all(b.data() + at, std::min<std::size_t>(7, b.size() - at));
      s.close();
    });
  }
  for (auto& t : threads) t.join();
  auto got = records(players * (per_player + 1));
  ASSERT_EQ(got.size(), std::size_t(players * (per_player + 1)));
  std::map<int, std::vector<int>> ids;
  std::map<int, int> deltas;
  for (auto& r : got) {
    if (r.HasMember("session_name")) continue;
    int inst = r["inst_id"].GetInt();
    ids[inst].push_back(r["id"].GetInt());
    int total = r["duration"]["total"].GetInt();
    if (deltas.count(inst)) {
      EXPECT_EQ(deltas[inst], total);
    }
    deltas[inst] = total;
  }
  ASSERT_EQ(ids.size(), std::size_t(players));
  std::set<int> totals;
  for (auto& [inst, list] : ids) {
    ASSERT_EQ(list.size(), std::size_t(per_player));
    for (int k = 0; k < per_player; ++k) EXPECT_EQ(list[k], k);  // in order, none lost
    totals.insert(deltas[inst]);
  }
  EXPECT_EQ(totals.size(), std::size_t(players));  // each connection kept its own stream
}

TEST_F(Listener, DroppedMidFrameAndHostileStreamsEndOnlyTheirReader) {
  int base = 0;
  {
    sys::TcpStream s = connect();
    Bytes b = frames(3);
    TinyStream partial;
    partial.span(".as.work", 10, 10);
    append(b, partial.bytes);
    b.resize(b.size() - 3);  // cut inside the last message
    s.write_all(b.data(), b.size());
    s.close();
    auto got = records(4);
    ASSERT_EQ(got.size(), 4u);
    base = got[0]["inst_id"].GetInt();
    EXPECT_EQ(got[3]["id"].GetInt(), 2);
    EXPECT_TRUE(quiet(200ms));
  }
  // Garbage, endless nesting and a length far beyond what follows.
  std::vector<Bytes> hostile = {bytes({0x0A, 0x0B, 0x01, 0x03, 'a', 0xFE, 0xFE}),
                                Bytes(100000, 0x09),
                                [] {
                                  Bytes b = bytes({0x06});
                                  append(b, u29((60u << 20) << 1 | 1));
                                  append(b, "abc");
                                  return b;
                                }()};
  for (auto& h : hostile) {
    sys::TcpStream s = connect();
    Bytes b = frames(1);
    append(b, h);
    s.write_all(b.data(), b.size());
    s.close();
    auto got = records(2);
    ASSERT_EQ(got.size(), 2u);  // what came before the bad bytes is kept
  }
  // The listener still serves.
  sys::TcpStream s = connect();
  Bytes b = frames(1);
  s.write_all(b.data(), b.size());
  auto got = records(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1]["inst_id"].GetInt(), base + 4);
}
