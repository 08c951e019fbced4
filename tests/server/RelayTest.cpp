// The relay in-process, fed records directly, with its limits and clocks set by the test; profilers attach over loopback.
#include "tools/server/Relay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ProfilerClient.h"
#include "RelayTestSupport.h"
#include "tests/sys/LogCapture.h"

using namespace std::chrono_literals;
using namespace relay_testing;
using relay::Relay;
using relay::RelayRecord;

namespace {

// A relay serving on a free loopback port, run on a thread of its own until the test ends.
class RunningRelay {
 public:
  explicit RunningRelay(Relay::Settings settings) : _relay(with_loopback(std::move(settings))) {
    _relay.open();
    _thread = std::thread([this] { _relay.run(); });
  }
  ~RunningRelay() {
    _relay.stop(0);
    _thread.join();
  }
  std::uint16_t port() const { return _relay.serve_port(); }
  Relay& relay() { return _relay; }

 private:
  static Relay::Settings with_loopback(Relay::Settings s) {
    s.serve_host = "127.0.0.1";
    s.serve_port = 0;
    return s;
  }
  Relay _relay;
  std::thread _thread;
};

// `players` players arriving at once: each one's start, then their records taken in turns (as
// readers running side by side hand them on), then each one's end; and the records a profiler
// gets of it, in order.
struct Burst {
  std::vector<Relay::Event> events;
  std::vector<std::string> records;
};
Burst burst(const feed::FeedProfile& profile, int players, int frames) {
  std::vector<std::vector<std::string>> streams;
  for (int p = 0; p < players; ++p) streams.push_back(player_records(profile, std::uint64_t(p + 1), frames, p));
  Burst b;
  for (int p = 0; p < players; ++p) b.events.emplace_back(Relay::PlayerStarted{p, "127.0.0.1:" + std::to_string(1000 + p)});
  for (std::size_t k = 0; k < streams[0].size(); ++k)
    for (auto& s : streams) {
      if (k >= s.size()) continue;
      b.records.push_back(s[k]);
      b.events.emplace_back(RelayRecord::make(std::move(s[k])));
    }
  for (int p = 0; p < players; ++p) {
    b.events.emplace_back(Relay::PlayerEnded{p});
    b.records.push_back(RelayRecord::session_ended(p, std::uint64_t(frames))->text);
  }
  return b;
}

// Attaches a profiler and waits until the relay serves it live: it has got a first record.
void attach_live(RunningRelay& r, ProfilerClient& client) {
  ASSERT_TRUE(client.connected);
  std::vector<Relay::Event> first;
  first.emplace_back(RelayRecord::make("{\"session_name\":\"First.swf\",\"inst_id\":9999}"));
  r.relay().deliver(std::move(first));
  ASSERT_TRUE(client.wait_records(1));
}

bool wait_log(testing_support::LogCapture& log, const std::string& text, std::chrono::seconds limit = 60s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (log.text().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace

// 256 players arriving at once put far more than the queue in front of an attached profiler at
// one moment. One that reads catches up and is never closed for it.
TEST(Relay, ABurstDoesNotCloseAProfilerThatReads) {
  testing_support::LogCapture log;
  const int players = 256, frames = 30;
  Burst b = burst(feed::FeedProfile{}, players, frames);
  Relay::Settings s;
  s.profiler_queue = 256 << 10;  // a few hundredths of what arrives at once
  s.profiler_ceiling = std::uint64_t(1) << 30;
  s.profiler_patience = 20s;  // far longer than loopback needs to take it all, on a busy machine too
  RunningRelay r(s);
  ProfilerClient reader(r.port(), true);
  attach_live(r, reader);
  r.relay().deliver(std::move(b.events));
  ASSERT_TRUE(reader.wait_records(1 + b.records.size())) << reader.records().size() << "\n" << log.text();
  std::vector<std::string> got = reader.records();
  got.erase(got.begin());
  EXPECT_TRUE(got == b.records);
  BySession by = by_session(got);
  EXPECT_TRUE(by.closing.empty());
  ASSERT_EQ(by.ids.size(), std::size_t(players));
  for (auto& [inst, ids] : by.ids) {
    EXPECT_EQ(ids, iota(0, frames - 1)) << "session " << inst;
    EXPECT_EQ(by.ended[inst], frames) << "session " << inst;
  }
  EXPECT_EQ(log.text().find("closed"), std::string::npos) << log.text();
}

// Without a ceiling of its own, a backlog the history holds (the records are the history's too)
// does not close a profiler that reads, however far past eight queues a burst takes it.
TEST(Relay, ABurstTheHistoryHoldsDoesNotCloseAProfilerThatReads) {
  testing_support::LogCapture log;
  Burst b = burst(feed::FeedProfile{}, 256, 30);
  Relay::Settings s;
  s.profiler_queue = 64 << 10;  // eight of these are far less than what arrives at once
  s.profiler_patience = 20s;
  ASSERT_EQ(s.keep.unit, relay::History::Limit::Unit::Bytes);
  RunningRelay r(s);
  ProfilerClient reader(r.port(), true);
  attach_live(r, reader);
  std::uint64_t bytes = 0;
  for (const auto& rec : b.records) bytes += rec.size();
  ASSERT_GT(bytes, 8 * s.profiler_queue);
  r.relay().deliver(std::move(b.events));
  ASSERT_TRUE(reader.wait_records(1 + b.records.size())) << reader.records().size() << "\n" << log.text();
  EXPECT_TRUE(by_session(reader.records()).closing.empty());
  EXPECT_EQ(log.text().find("closed"), std::string::npos) << log.text();
}

// A profiler that stops reading while more than the queue waits for it is closed once it has not
// caught up for the patience, long before the ceiling; what it had not been sent yet is let go,
// and the reason is the last it gets.
TEST(Relay, AProfilerThatDoesNotReadIsClosedWithTheReason) {
  testing_support::LogCapture log;
  // Far more than the kernel's buffers on loopback take for a profiler that does not read.
  Burst b = burst(feed::FeedProfile::heavy(), 8, 600);
  Relay::Settings s;
  s.profiler_queue = 256 << 10;
  s.profiler_ceiling = std::uint64_t(1) << 30;
  s.profiler_patience = 300ms;
  s.close_linger = 60s;
  RunningRelay r(s);
  ProfilerClient stuck(r.port(), true);
  attach_live(r, stuck);
  stuck.hold(true);
  r.relay().deliver(std::move(b.events));
  ASSERT_TRUE(wait_log(log, "closed: too slow, not catching up: ")) << log.text();

  stuck.hold(false);
  ASSERT_TRUE(stuck.wait_closed());
  std::vector<std::string> partial = stuck.records();
  ASSERT_GE(partial.size(), 2u);
  const Parsed notice = parse(partial.back());
  EXPECT_NE(notice.closing.find("the server closed this connection: too slow, not catching up: "), std::string::npos)
      << partial.back();
  partial.pop_back();
  partial.erase(partial.begin());  // the record that showed it attached
  ASSERT_LT(partial.size(), b.records.size());
  for (std::size_t k = 0; k < partial.size(); ++k) ASSERT_EQ(partial[k], b.records[k]) << "record " << k;
  const std::string text = log.text();
  EXPECT_EQ(text.find("did not take the server's notice"), std::string::npos) << text;
}
