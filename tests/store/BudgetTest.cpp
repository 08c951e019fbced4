// The frame budget: the content's frame rate as the stream sends it, frames over it, and frame-time percentiles.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ingest/FLMReader.h"
#include "ingest/RecordParser.h"
#include "store/FLMSession.h"
#include "sys/MemorySource.h"
#include "tests/sys/LogCapture.h"
#include "tools/feed/Amf3Writer.h"
#include "tools/feed/StreamGenerator.h"

using ingest::Record;
using ingest::RecordParser;
using store::FLMSession;
using store::FrameRange;

namespace {

// A frame record of `total` microseconds, with `more` members.
std::string frame_json(int id, std::int64_t total, const std::string& more = "") {
  // The other parts are all sent as zero, so `total` alone sets a frame's time. The comma before
  // `more` is added here: callers pass members such as "swf_rate":16667 without one, and an empty
  // `more` still leaves valid JSON.
  return R"({"id":)" + std::to_string(id) + R"(,"inst_id":0,"offset":0,"duration":{"total":)" + std::to_string(total) +
         R"(,"as":0,"gc":0,"other":0,"net":0,"rend":0,"swf":0,"unknown":0},"cpu":0.5,"mem":{})" +
         (more.empty() ? "" : "," + more) + "}";
}

// A record that fails to parse ends this helper alone: the test is marked failed but runs on
// without that frame.
void add(FLMSession& s, const std::string& json) {
  static RecordParser parser;
  Record r;
  ASSERT_TRUE(parser.parse(json, r)) << json;
  s.receive_frame_data(r);
}

// The records the reader makes of a stream, kept in a session.
void read_into(FLMSession& s, const std::vector<std::uint8_t>& stream) {
  sys::MemorySource src(stream);
  RecordParser parser;
  ingest::FLMReader reader(src, 0, [&](std::string&& json) {
    Record r;
    ASSERT_TRUE(parser.parse(json, r)) << json;
    s.receive_frame_data(r);
  });
  reader.run();
}

}  // namespace

TEST(FrameBudget, TheRateReachesTheRecordOfTheFrameThatReceivedIt) {
  // Two frames of a player: .swf.rate in the first (before its .enter), a new rate in the second.
  feed::Amf3Writer w;
  // The member names are declared with each object below; the values must be written in the same
  // order, the name first and then the number.
  const std::vector<std::string> value = {"name", "value"}, time = {"name", "delta"};
  auto send_rate = [&](std::int64_t us) {
    w.begin_object(".value", value);
    w.write_string(".swf.rate");
    w.write_int(us);
  };
  auto enter = [&](std::int64_t delta) {
    w.begin_object(".time", time);
    w.write_string(".enter");
    w.write_int(delta);
  };
  // A rate belongs to the record closed by the next .enter, so it has to be written before it:
  // 16667 goes out with the first 20000 us frame, 33333 with the second.
  send_rate(16667);
  enter(20000);
  w.begin_object(".value", value);
  w.write_string(".swf.rate");
  w.write_double(33333.0);  // a number either way
  enter(20000);
  // The third frame sends no rate, so its record must not repeat one; carrying the last value on
  // is the session's work, checked below through target_frame_us(2).
  enter(40000);
  std::vector<std::string> records;
  sys::MemorySource src(w.bytes());
  ingest::FLMReader reader(src, 0, [&](std::string&& json) { records.push_back(json); });
  reader.run();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_NE(records[0].find("\"swf_rate\":16667"), std::string::npos) << records[0];
  EXPECT_NE(records[1].find("\"swf_rate\":33333"), std::string::npos) << records[1];
  EXPECT_EQ(records[2].find("swf_rate"), std::string::npos) << records[2];

  FLMSession s("0");
  for (const auto& r : records) add(s, r);
  EXPECT_TRUE(s.has_target());
  EXPECT_EQ(s.target_frame_us(0), 16667);
  EXPECT_EQ(s.target_frame_us(1), 33333);
  EXPECT_EQ(s.target_frame_us(2), 33333);  // the last value holds on
  // 20 ms is over 60 fps's budget, not over 30 fps's; 40 ms is over 30 fps's.
  EXPECT_EQ(s.over_budget_frames(), (std::vector<std::uint32_t>{0, 2}));
}

TEST(FrameBudget, ARateThatIsNoNumberOfMicrosecondsIsLoggedAndLeftOut) {
  feed::Amf3Writer w;
  const std::vector<std::string> value = {"name", "value"}, time = {"name", "delta"};
  w.begin_object(".value", value);
  w.write_string(".swf.rate");
  w.write_string("fast");
  w.begin_object(".time", time);
  w.write_string(".enter");
  w.write_int(20000);
  w.begin_object(".value", value);
  w.write_string(".swf.rate");
  w.write_int(0);
  w.begin_object(".time", time);
  w.write_string(".enter");
  w.write_int(20000);
  // The capture must exist before run(), as the reader logs while it reads.
  testing_support::LogCapture log;
  std::vector<std::string> records;
  sys::MemorySource src(w.bytes());
  ingest::FLMReader reader(src, 0, [&](std::string&& json) { records.push_back(json); });
  reader.run();
  ASSERT_EQ(records.size(), 2u);  // the frames themselves are kept
  for (const auto& r : records) EXPECT_EQ(r.find("swf_rate"), std::string::npos) << r;
  const std::string text = log.text();
  EXPECT_NE(text.find("Ignoring a frame rate that is not a positive number of microseconds: fast"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("microseconds: 0"), std::string::npos) << text;
}

TEST(FrameBudget, TargetsAndFramesOverThemFromTheRecords) {
  struct Case {
    std::string what;
    // A rate of 0 means the record carries no swf_rate at all; -5 is nonzero, so it is really
    // sent. In `targets`, 0 stands for no target.
    std::vector<std::pair<std::int64_t, std::int64_t>> frames;  // (total, swf_rate or 0)
    std::vector<std::int64_t> targets;
    std::vector<std::uint32_t> over;
  };
  // Being over is strict: in "from the start" 16667 equals its target and passes, while 16668 is
  // over by one. In "changed midway" the same 20000 is over at 16667, within 33333, and over again
  // once 16667 returns.
  const std::vector<Case> cases = {
      {"never sent", {{20000, 0}, {40000, 0}}, {0, 0}, {}},
      {"from the start", {{16667, 16667}, {16668, 0}, {30000, 0}}, {16667, 16667, 16667}, {1, 2}},
      // Frames before the first rate are measured against it once it comes.
      {"sent late", {{20000, 0}, {10000, 0}, {18000, 16667}, {17000, 0}}, {16667, 16667, 16667, 16667}, {0, 2, 3}},
      {"changed midway", {{20000, 16667}, {20000, 33333}, {40000, 0}, {20000, 16667}},
       {16667, 33333, 33333, 16667}, {0, 2, 3}},
      {"nonsense ignored", {{20000, -5}, {20000, 0}}, {0, 0}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FLMSession s("0");
    int id = 0;
    for (auto [total, rate] : c.frames)
      add(s, frame_json(id++, total, rate ? "\"swf_rate\":" + std::to_string(rate) : ""));
    // The first target is enough to tell whether a rate was ever accepted, since one that comes
    // late is applied backwards to frame 0 as well.
    EXPECT_EQ(s.has_target(), c.targets.front() != 0);
    for (std::size_t k = 0; k < c.targets.size(); ++k) EXPECT_EQ(s.target_frame_us(k), c.targets[k]) << k;
    EXPECT_EQ(s.over_budget_frames(), c.over);
    EXPECT_EQ(s.over_budget_count(FrameRange{0, c.frames.size() - 1}), c.over.size());
  }
  FLMSession s("0");
  for (int k = 0; k < 10; ++k) add(s, frame_json(k, k % 3 == 0 ? 20000 : 10000, k == 0 ? "\"swf_rate\":16667" : ""));
  // Over budget: frames 0, 3, 6 and 9.
  EXPECT_EQ(s.over_budget_count(FrameRange{0, 9}), 4u);
  // Both ends belong to the range: 1 to 5 holds only frame 3, 4 to 5 falls between frames 3 and 6,
  // and 9 to 9 is the single frame 9.
  EXPECT_EQ(s.over_budget_count(FrameRange{1, 5}), 1u);
  EXPECT_EQ(s.over_budget_count(FrameRange{4, 5}), 0u);
  EXPECT_EQ(s.over_budget_count(FrameRange{9, 9}), 1u);
}

TEST(FrameBudget, PercentilesAreNearestRankOverTheFramesTotals) {
  FLMSession s("0");
  // Totals 1..100 ms in a shuffled order, then frames outside the range asked about.
  std::vector<std::int64_t> totals;
  for (int i = 1; i <= 100; ++i) totals.push_back(i * 1000);
  // Reversing a stretch and rotating only move the values, so the set stays 1000, 2000 ... 100000
  // while arrival order no longer matches rank.
  std::reverse(totals.begin() + 10, totals.begin() + 70);
  std::rotate(totals.begin(), totals.begin() + 33, totals.end());
  // 999999 sits just before and just after the range; were either frame counted, max would not be
  // 100000 and the mean would rise above 50500.
  add(s, frame_json(0, 999999));
  for (std::size_t k = 0; k < totals.size(); ++k) add(s, frame_json(int(k) + 1, totals[k]));
  add(s, frame_json(101, 999999));
  store::FrameTimeStats t = s.frame_time_stats(FrameRange{1, 100});
  EXPECT_EQ(t.frames, 100u);
  // With 100 totals the nearest rank of p % is the p-th smallest, so 95 % is the 95th, 95000. The
  // mean is 5050000 / 100 = 50500.
  EXPECT_EQ(t.p50, 50000);
  EXPECT_EQ(t.p95, 95000);
  EXPECT_EQ(t.p99, 99000);
  EXPECT_EQ(t.max, 100000);
  EXPECT_DOUBLE_EQ(t.mean, 50500);
  struct Case {
    FrameRange range;
    std::int64_t p50, p95, p99, max;
  };
  // One frame: every figure is that frame. Three frames 10, 20, 30 ms in some order: the
  // nearest rank of 50 % is the second (ceil(1.5)), of 95 and 99 % the third.
  FLMSession small("0");
  // All four records have id 0: the ranges below pick frames by the order they arrived, not by id.
  for (std::int64_t total : {30000, 10000, 20000, 5000}) add(small, frame_json(0, total));
  // Frames 0 to 3 sort to 5, 10, 20, 30 ms: 50 % is rank 2, 10000, and 95 % is ceil(3.8) = 4,
  // 30000. The range 3 to 9 is cut at the last frame, leaving the 5000 one.
  for (const Case& c : {Case{{0, 0}, 30000, 30000, 30000, 30000}, Case{{0, 2}, 20000, 30000, 30000, 30000},
                        Case{{0, 3}, 10000, 30000, 30000, 30000}, Case{{3, 9}, 5000, 5000, 5000, 5000}}) {
    store::FrameTimeStats st = small.frame_time_stats(c.range);
    EXPECT_EQ(st.p50, c.p50) << c.range.first << "-" << c.range.last;
    EXPECT_EQ(st.p95, c.p95);
    EXPECT_EQ(st.p99, c.p99);
    EXPECT_EQ(st.max, c.max);
  }
  EXPECT_EQ(FLMSession("0").frame_time_stats(FrameRange{0, 5}).frames, 0u);
}

TEST(FrameBudget, TheSyntheticPlayersSlowFramesAreOverItsBudget) {
  feed::FeedProfile p;
  p.slow_every = 20;
  std::vector<feed::FrameExpectation> sent;
  FLMSession s("0");
  // The generator reports what it sent for each frame in `sent`, which gives an expectation that
  // does not come from the session.
  read_into(s, feed::StreamGenerator::generate(p, 4, 400, &sent));
  ASSERT_EQ(s.frame_count(), sent.size());
  EXPECT_EQ(s.target_frame_us(0), 16667);
  std::vector<std::uint32_t> slow;
  for (std::size_t k = 0; k < sent.size(); ++k)
    if (sent[k].slow != feed::SlowCause::NONE) slow.push_back(std::uint32_t(k));
  // Without a lower bound, two empty lists would match and the test would prove nothing.
  EXPECT_GE(slow.size(), 8u);
  EXPECT_EQ(s.over_budget_frames(), slow);
}

TEST(FrameBudget, NextPreviousAndSlowestFramesComeFromTheKeptLists) {
  // 100 frames at a 16667 us target: over budget at 5, 40, 41, 70 and 90; the slowest is 70 (a tie
  // with 90 goes to the first), frame 40 is the slowest of 0..69 but frame 41 of 41..69.
  FLMSession s("0");
  // Ordinary frames last 10000 + k, at most 10099 and so under the target, and grow with k: in a
  // range without a special frame the slowest is its last, hence 47 for 42..47 and 99 for 95..500.
  auto total = [](int k) -> std::int64_t {
    switch (k) {
      case 5: return 17000;
      case 40: return 30000;
      case 41: return 25000;
      case 70: case 90: return 50000;
      default: return 10000 + k;
    }
  };
  for (int k = 0; k < 100; ++k) add(s, frame_json(k, total(k), k == 0 ? "\"swf_rate\":16667" : ""));
  ASSERT_EQ(s.over_budget_frames(), (std::vector<std::uint32_t>{5, 40, 41, 70, 90}));
  struct Case {
    const char* what;
    std::optional<std::size_t> got, want;
  };
  const Case cases[] = {
      {"next after 0", s.next_over_budget(0), 5},
      {"next after 5 (not 5 itself)", s.next_over_budget(5), 40},
      {"next after 41", s.next_over_budget(41), 70},
      {"next after the last", s.next_over_budget(90), std::nullopt},
      {"previous before 99", s.previous_over_budget(99), 90},
      {"previous before 40 (not 40 itself)", s.previous_over_budget(40), 5},
      {"previous before the first", s.previous_over_budget(5), std::nullopt},
      {"slowest of all: the first of equals", s.slowest_frame(FrameRange{0, 99}), 70},
      {"slowest of 0..69", s.slowest_frame(FrameRange{0, 69}), 40},
      {"slowest of 41..69", s.slowest_frame(FrameRange{41, 69}), 41},
      {"slowest of 71..99", s.slowest_frame(FrameRange{71, 99}), 90},
      {"slowest of 42..47, inside no whole block", s.slowest_frame(FrameRange{42, 47}), 47},
      {"slowest of one frame", s.slowest_frame(FrameRange{3, 3}), 3},
      {"a range past the end is clamped", s.slowest_frame(FrameRange{95, 500}), 99},
      {"a range past every frame", s.slowest_frame(FrameRange{100, 120}), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  FLMSession empty("1");
  EXPECT_EQ(empty.slowest_frame(FrameRange{0, 10}), std::nullopt);
  EXPECT_EQ(empty.next_over_budget(0), std::nullopt);
}
