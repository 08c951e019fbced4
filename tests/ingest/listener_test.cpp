// The listener and its readers over real loopback sockets.
#include "ingest/FLMListener.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <map>
#include <latch>
#include <set>
#include <thread>

#include "TestSupport.h"
#include "ingest/FLMUtil.h"
#include "ingest/Inbox.h"
#include "sys/TcpServer.h"
#include "sys/TcpStream.h"
#include "sys/Thread.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

class Listener : public ::testing::Test {
 protected:
  void SetUp() override {
    ingest::FLMListener::Settings settings;
    settings.host = "127.0.0.1";
    settings.port = 0;
    listener = std::make_unique<ingest::FLMListener>(settings, inbox);
    ASSERT_TRUE(listener->start());
    port = listener->bound_port();
    ASSERT_NE(port, 0);
    // A first connection, as a player's policy request: the numbers of the tests' own start after it.
    sys::TcpStream probe = connect();
    probe.write_all(policy_request());
    drain(probe);
  }

  // Every message of the next `wait` (or until `done`), handed to `take`.
  void pump(const std::function<bool()>& done, std::chrono::milliseconds wait,
            const std::function<void(ingest::Message&)>& each) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      if (!inbox->wait_for(10ms)) continue;
      inbox->take([&] { return !done(); }, [&](int, ingest::Message& m) { each(m); });
    }
  }

  std::shared_ptr<ingest::Inbox> inbox = std::make_shared<ingest::Inbox>();
  std::unique_ptr<ingest::FLMListener> listener;
  std::uint16_t port = 0;

  static std::string policy_request() { return std::string("<policy-file-request/>\0", 23); }
  static std::string drain(sys::TcpStream& s) {
    std::string got;
    std::uint8_t buf[1024];
    while (std::size_t n = s.read_some(buf, sizeof buf)) got.append(reinterpret_cast<char*>(buf), n);
    return got;
  }
  sys::TcpStream connect() { return sys::TcpStream::connect("127.0.0.1", port); }

  // Records that reach the interface thread, parsed; waits until `n` have come (or 10 s). Every
  // message is checked on the way: no record may follow its connection's ConnectionEnded.
  std::vector<rapidjson::Document> records(std::size_t n, std::chrono::seconds limit = 60s) {
    std::vector<rapidjson::Document> out;
    pump([&] { return out.size() >= n; }, limit, [&](ingest::Message& m) { take(m, &out); });
    return out;
  }
  // True when no record arrives for `wait` (other messages are taken as usual).
  bool quiet(std::chrono::milliseconds wait) {
    std::vector<rapidjson::Document> got;
    pump([&] { return !got.empty(); }, wait, [&](ingest::Message& m) { take(m, &got); });
    return got.empty();
  }
  void take(ingest::Message& m, std::vector<rapidjson::Document>* out) {
    if (auto* s = std::get_if<std::string>(&m)) {
      out->emplace_back();
      out->back().Parse(s->c_str());
      EXPECT_FALSE(ended.count(out->back()["inst_id"].GetInt())) << "a record after its connection ended: " << *s;
    } else if (auto* e = std::get_if<ingest::ConnectionEnded>(&m)) {
      EXPECT_TRUE(ended.insert(e->inst_id).second) << "connection " << e->inst_id << " ended twice";
    } else {
      ADD_FAILURE() << "a message of unknown kind";
    }
  }
  // Waits until connection `inst_id` has been reported ended (or 10 s).
  bool ends(int inst_id) {
    std::vector<rapidjson::Document> stray;
    pump([&] { return ended.count(inst_id) > 0; }, 10s, [&](ingest::Message& m) { take(m, &stray); });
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
  pump([&] { return ended; }, 10s, [&](ingest::Message& m) {
    if (auto* s = std::get_if<std::string>(&m)) {
      rapidjson::Document d;
      d.Parse(s->c_str());
      inst = d["inst_id"].GetInt();
      ++records_seen;
    } else if (auto* e = std::get_if<ingest::ConnectionEnded>(&m)) {
      ended = e->inst_id == inst;  // the probe's end in set-up may come first
    }
  });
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

// The listener owns its readers: destroying it while thousands of short sessions come and go, some
// players sit idle (their readers blocked in a read) and one floods a lane nobody empties (its
// reader blocked handing on), ends every reader and returns; nothing runs on after it.
TEST_F(Listener, GoingWhileSessionsComeAndGoEndsEveryReader) {
  const int clients = 8, each = 250;
  std::atomic<bool> stop{false};
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&] {
      Bytes b = frames(1);
      for (int k = 0; k < each && !stop; ++k) {
        try {
          sys::TcpStream s = connect();
          s.write_all(b.data(), b.size());
          s.close();
          ++done;
        } catch (const std::exception&) {
          // Refused once the listener has gone: that is the point.
        }
      }
    });
  std::vector<sys::TcpStream> idle;
  for (int k = 0; k < 8; ++k) {
    idle.push_back(connect());
    Bytes b = frames(1);
    idle.back().write_all(b.data(), b.size());
  }
  // A flood: far more frames than a lane holds, never taken.
  sys::TcpStream flood = connect();
  std::thread flooder([&] {
    Bytes b = frames(20000);
    try {
      flood.write_all(b.data(), b.size());
    } catch (const std::exception&) {
    }
  });
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (done < clients * each / 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_GE(done.load(), clients * each / 2);
  while (listener->readers() < 9 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_GE(listener->readers(), 9u);  // the idle players and the flood at least

  listener.reset();  // stops accepting, wakes and joins every reader
  stop = true;
  for (auto& t : threads) t.join();
  // The idle players' connections were ended from this side.
  for (auto& s : idle) {
    std::uint8_t byte;
    EXPECT_EQ(s.read_some(&byte, 1), 0u);
  }
  flood.interrupt();
  flooder.join();
  // What the readers sent before they ended stays readable.
  EXPECT_GT(inbox->size(), 0u);
}

// The hand-off to the window: one message from each source in turn, so that no session waits
// behind another's backlog.
TEST(Inbox, TakesOneMessageFromEachLaneInTurn) {
  ingest::Inbox inbox;
  auto a = inbox.open_lane(1), b = inbox.open_lane(2), c = inbox.open_lane(3);
  for (int k = 0; k < 4; ++k) a->send(std::string("a") + std::to_string(k));
  for (int k = 0; k < 3; ++k) b->send(std::string("b") + std::to_string(k));
  c->send(std::string("c0"));
  std::string order;
  int budget = 5;
  EXPECT_EQ(inbox.take([&] { return --budget > 0; },
                       [&](int source, ingest::Message& m) { order += std::get<std::string>(m) + ":" + std::to_string(source) + " "; }),
            5u);
  EXPECT_EQ(order, "a0:1 b0:2 c0:3 a1:1 b1:2 ");
  order.clear();
  inbox.take([] { return true; }, [&](int, ingest::Message& m) { order += std::get<std::string>(m) + " "; });
  EXPECT_EQ(order, "a2 b2 a3 ");  // each lane's own order kept throughout
  EXPECT_EQ(inbox.size(), 0u);
}

// A sender past its lane's share waits until the taker makes room; closing the lane releases it
// at once and drops what it sends from then on.
TEST(Inbox, AFullLaneHoldsItsSenderAndClosingReleasesIt) {
  ingest::Inbox inbox;
  auto lane = inbox.open_lane();
  std::atomic<int> sent{0};
  std::thread sender([&] {
    for (std::size_t k = 0; k < ingest::Inbox::LANE_CAPACITY + 10; ++k) {
      lane->send(std::string("x"));
      ++sent;
    }
  });
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (inbox.size() < ingest::Inbox::LANE_CAPACITY && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(inbox.size(), ingest::Inbox::LANE_CAPACITY);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sent.load(), int(ingest::Inbox::LANE_CAPACITY));  // held, not queued without bound
  int taken = 0;
  inbox.take([&] { return taken < 3; }, [&](int, ingest::Message&) { ++taken; });
  while (sent.load() < int(ingest::Inbox::LANE_CAPACITY) + 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(sent.load(), int(ingest::Inbox::LANE_CAPACITY) + 3);
  lane->close();
  sender.join();  // released: the last sends are dropped
  EXPECT_EQ(inbox.size(), ingest::Inbox::LANE_CAPACITY);
}
