// The listener and its readers over real loopback sockets.
#include "ingest/FLMListener.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <latch>
#include <set>
#include <thread>

#include "TestSupport.h"
#include "ingest/FLMUtil.h"
#include "sys/TcpServer.h"
#include "sys/TcpStream.h"
#include "sys/Thread.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// A port nobody listens on now: bound once to port 0, then let go for the listener to take.
std::uint16_t free_port() {
  sys::TcpServer probe;
  probe.listen("127.0.0.1", 0, 1);
  return probe.port();
}

class Listener : public ::testing::Test {
 protected:
  void SetUp() override {
    ingest::FLMListener::host = "127.0.0.1";
    ingest::FLMListener::port = free_port();
    sys::ThreadHandle listener = sys::Thread::create(&ingest::FLMListener::start);
    listener.send(sys::Thread::current());
    // Wait until the port takes connections.
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < limit) {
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

  // Records that reach the interface thread, parsed; waits until `n` have come (or 10 s). Every
  // message is checked on the way: no record may follow its connection's ConnectionEnded.
  std::vector<rapidjson::Document> records(std::size_t n, std::chrono::seconds limit = 60s) {
    std::vector<rapidjson::Document> out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
      if (auto m = sys::Thread::current().mailbox().read_for(100ms)) take(*m, &out);
    }
    return out;
  }
  // True when no record arrives for `wait` (other messages are taken as usual).
  bool quiet(std::chrono::milliseconds wait) {
    std::vector<rapidjson::Document> got;
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (got.empty() && std::chrono::steady_clock::now() < deadline) {
      if (auto m = sys::Thread::current().mailbox().read_for(10ms)) take(*m, &got);
    }
    return got.empty();
  }
  void take(const std::any& m, std::vector<rapidjson::Document>* out) {
    if (auto* s = std::any_cast<std::string>(&m)) {
      out->emplace_back();
      out->back().Parse(s->c_str());
      EXPECT_FALSE(ended.count(out->back()["inst_id"].GetInt())) << "a record after its connection ended: " << *s;
    } else if (auto* e = std::any_cast<ingest::FLMListener::ConnectionEnded>(&m)) {
      EXPECT_TRUE(ended.insert(e->inst_id).second) << "connection " << e->inst_id << " ended twice";
    } else {
      ADD_FAILURE() << "a message of unknown kind";
    }
  }
  // Waits until connection `inst_id` has been reported ended (or 10 s).
  bool ends(int inst_id) {
    std::vector<rapidjson::Document> stray;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!ended.count(inst_id) && std::chrono::steady_clock::now() < deadline) {
      if (auto m = sys::Thread::current().mailbox().read_for(100ms)) take(*m, &stray);
    }
    EXPECT_TRUE(stray.empty());
    return ended.count(inst_id) > 0;
  }
  std::set<int> ended;  // connections reported ended so far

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
  EXPECT_TRUE(ends(base + 1));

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
    EXPECT_TRUE(ends(base + k));  // after its records, before the next player's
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

// Players that all connect in the same instant: none refused or reset, every frame of every
// stream arrives in order, routed to its own connection.
TEST_F(Listener, ManyPlayersConnectingAtOnceAreAllServed) {
  const int players = 256, per_player = 20;
  std::latch go(players);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < players; ++p) {
    threads.emplace_back([&, p] {
      go.arrive_and_wait();
      try {
        sys::TcpStream s = connect();
        Bytes b = frames(per_player, 100 + p);
        // Send in small pieces so values arrive split.
        for (std::size_t at = 0; at < b.size(); at += 97)
          s.write_all(b.data() + at, std::min<std::size_t>(97, b.size() - at));
        s.close();
      } catch (const std::exception&) {
        ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto got = records(players * (per_player + 1), 60s);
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

// A thousand short connections in quick succession from a few clients: each is accepted and
// read to its end, none refused or reset.
TEST_F(Listener, ThousandQuickConnectionsAreAllRead) {
  const int clients = 16, each = 1000 / clients;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      Bytes b = frames(1);
      for (int k = 0; k < each; ++k) {
        try {
          sys::TcpStream s = connect();
          s.write_all(b.data(), b.size());
          s.close();
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto got = records(std::size_t(2 * clients * each), 60s);
  ASSERT_EQ(got.size(), std::size_t(2 * clients * each));
  std::map<int, int> per_connection;
  for (auto& r : got) ++per_connection[r["inst_id"].GetInt()];
  EXPECT_EQ(per_connection.size(), std::size_t(clients * each));
  for (auto& [inst, n] : per_connection) EXPECT_EQ(n, 2) << "connection " << inst;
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
