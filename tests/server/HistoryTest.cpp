// The relay's history: what it holds within its limit, in which order, and that what it keeps still resolves.
#include "tools/server/History.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "RelayTestSupport.h"
#include "tools/server/RecordText.h"

using relay::History;
using relay::RecordPtr;
using relay::RelayRecord;

namespace {

// A small frame record as the reader writes it.
RecordPtr frame(int inst_id, int id) {
  return RelayRecord::make("{\"id\":" + std::to_string(id) + ",\"inst_id\":" + std::to_string(inst_id) +
                           ",\"offset\":0,\"duration\":{\"total\":1},\"push_stack_strings\":null,"
                           "\"push_stack_maps\":null,\"samples\":null,\"alloc\":{},\"cpu\":0,\"mem\":{}}");
}
RecordPtr name(int inst_id) {
  return RelayRecord::make("{\"session_name\":\"S" + std::to_string(inst_id) + ".swf\",\"inst_id\":" +
                           std::to_string(inst_id) + "}");
}

History::Limit frames_limit(std::uint64_t n) { return {History::Limit::Unit::Frames, n}; }

// A script of what the players do: `count` frames of a session (its name record before its first
// frame), `count` turns of one frame each of sessions 0 to `session` - 1, as players side by side
// send them, or the end of a session.
struct Step {
  enum { Frames, Turns, End } what;
  int session;
  int count = 0;
};

struct Case {
  const char* what;
  History::Limit limit;
  std::vector<Step> steps;
  std::map<int, std::pair<int, int>> held;  // session -> first and last frame id held
};

// `n` sessions of `frames` frames each, one after the other, each ended before the next.
std::vector<Step> one_after_another(int n, int frames) {
  std::vector<Step> steps;
  for (int k = 0; k < n; ++k) {
    steps.push_back({Step::Frames, k, frames});
    steps.push_back({Step::End, k});
  }
  return steps;
}

}  // namespace

// Room is shared fairly: the session holding the most gives up its oldest frames, so that no player
// pushes the others out; whole sessions go only once every session holds a small part, the
// oldest ended ones first.
TEST(History, EachSessionKeepsAFairShare) {
  const std::uint64_t frame_bytes = frame(0, 0)->wire_size();
  std::map<int, std::pair<int, int>> newest_64;  // sessions 16 to 79, whole
  for (int k = 16; k < 80; ++k) newest_64[k] = {0, 9};
  const Case cases[] = {
      {"a busy live player cannot push an ended one out",
       frames_limit(100),
       {{Step::Frames, 0, 30}, {Step::End, 0}, {Step::Frames, 1, 1000}},
       {{0, {0, 29}}, {1, {930, 999}}}},
      {"nor a quiet live one",
       frames_limit(100),
       {{Step::Frames, 0, 20}, {Step::Frames, 1, 1000}, {Step::Frames, 0, 1}},
       {{0, {0, 20}}, {1, {922, 999}}}},
      {"players side by side hold equal shares",
       frames_limit(100),
       {{Step::Turns, 4, 100}},
       {{0, {76, 99}}, {1, {76, 99}}, {2, {74, 99}}, {3, {74, 99}}}},
      {"an ended session and live ones share alike",
       frames_limit(25),
       {{Step::Frames, 1, 10}, {Step::Frames, 0, 10}, {Step::End, 0}, {Step::Frames, 2, 10}, {Step::End, 2},
        {Step::Frames, 1, 10}},
       {{0, {2, 9}}, {1, {12, 19}}, {2, {2, 9}}}},
      {"once every session holds a small part, the oldest ended ones go whole",
       frames_limit(640),
       one_after_another(80, 10),
       newest_64},
      {"one live session alone: its oldest frames go, the newest stay",
       frames_limit(64),
       {{Step::Frames, 0, 100}},
       {{0, {36, 99}}}},
      {"a live player keeps its newest frame even over the limit",
       frames_limit(1),
       {{Step::Frames, 0, 3}, {Step::Frames, 1, 3}},
       {{0, {2, 2}}, {1, {2, 2}}}},
      {"a size limit counts the records' bytes",
       {History::Limit::Unit::Bytes, 20 * frame_bytes + 2 * name(0)->wire_size()},
       {{Step::Frames, 0, 12}, {Step::End, 0}, {Step::Frames, 1, 12}},
       {{0, {3, 11}}, {1, {2, 11}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    History history(c.limit);
    std::map<int, int> next_id;
    std::vector<RecordPtr> arrived;
    for (const Step& step : c.steps) {
      if (step.what == Step::End) {
        arrived.push_back(RelayRecord::session_ended(step.session, std::uint64_t(next_id[step.session])));
        history.end(arrived.back());
        continue;
      }
      auto one_frame = [&](int session) {
        if (!next_id.count(session)) {
          arrived.push_back(name(session));
          history.add(arrived.back());
        }
        arrived.push_back(frame(session, next_id[session]++));
        history.add(arrived.back());
      };
      for (int k = 0; k < step.count; ++k) {
        if (step.what == Step::Frames) {
          one_frame(step.session);
        } else {
          for (int session = 0; session < step.session; ++session) one_frame(session);
        }
      }
    }
    std::vector<RecordPtr> held = history.snapshot();
    // Held: the expected frames of each session, its name first, in the order they arrived.
    std::map<int, std::vector<int>> ids;
    std::set<int> named, ended;
    std::size_t at = 0;
    for (const RecordPtr& r : held) {
      while (at < arrived.size() && arrived[at] != r) ++at;
      ASSERT_LT(at, arrived.size()) << "held out of arrival order: " << r->text;
      EXPECT_FALSE(ended.count(r->inst_id)) << "a session's end is its last record";
      if (r->kind == RelayRecord::Kind::SessionEnded) {
        ended.insert(r->inst_id);
      } else if (r->kind == RelayRecord::Kind::SessionName) {
        EXPECT_TRUE(ids[r->inst_id].empty()) << "the name comes first";
        named.insert(r->inst_id);
      } else {
        ids[r->inst_id].push_back(std::stoi(std::string(*relay::RecordText::member(r->text, "id"))));
      }
    }
    ASSERT_EQ(ids.size(), c.held.size());
    std::uint64_t frames = 0;
    for (const auto& [session, range] : c.held) {
      std::vector<int> want;
      for (int id = range.first; id <= range.second; ++id) want.push_back(id);
      EXPECT_EQ(ids[session], want) << "session " << session;
      EXPECT_TRUE(named.count(session)) << "session " << session << " kept its name";
      frames += want.size();
    }
    // A session held that had ended holds its end, with the frames it had.
    for (const Step& step : c.steps) {
      if (step.what != Step::End || !c.held.count(step.session)) continue;
      EXPECT_TRUE(ended.count(step.session)) << "session " << step.session << " kept its end";
    }
    for (int session : ended) EXPECT_TRUE(c.held.count(session)) << "session " << session;
    EXPECT_EQ(history.frames_held(), frames);
    std::uint64_t bytes = 0;
    for (const RecordPtr& r : held) bytes += r->wire_size();
    EXPECT_EQ(history.bytes_held(), bytes);
  }
}

// A long live session trimmed from the front: its first frame held carries the method names and
// stacks of every frame dropped, so a profiler that gets only what is held resolves each held
// frame's samples and allocations to the same names as one that saw the whole stream.
TEST(History, FramesDroppedFromALiveSessionLeaveEveryNameResolvable) {
  const std::vector<std::string> stream = relay_testing::player_records(feed::FeedProfile::heavy(), 7, 400, 3);
  const auto full = relay_testing::sessions_of(stream);
  std::uint64_t stream_bytes = 0;
  for (const auto& r : stream) stream_bytes += 4 + r.size();
  const History::Limit limits[] = {frames_limit(150), {History::Limit::Unit::Bytes, stream_bytes / 3}};
  for (const History::Limit& limit : limits) {
    SCOPED_TRACE(limit.text());
    History history(limit);
    for (const auto& text : stream) history.add(RelayRecord::make(text));
    std::vector<std::string> held;
    for (const RecordPtr& r : history.snapshot()) held.push_back(r->text);
    const auto late = relay_testing::sessions_of(held);
    ASSERT_EQ(late.size(), 1u);
    const store::FLMSession& whole = *full.at("3");
    const store::FLMSession& part = *late.at("3");
    ASSERT_GT(part.frame_count(), 10u);
    ASSERT_LT(part.frame_count(), whole.frame_count());
    EXPECT_EQ(part.name(), "Demo.swf");
    EXPECT_EQ(part.stack_strings(), whole.stack_strings());
    EXPECT_EQ(part.stack_map_count(), whole.stack_map_count());
    const std::size_t skipped = whole.frame_count() - part.frame_count();
    EXPECT_EQ(part.frame(0).id, whole.frame(skipped).id);
    std::size_t named = 0;
    for (std::size_t k = 0; k < part.frame_count(); ++k) {
      auto got = relay_testing::resolved(part, k);
      ASSERT_EQ(got, relay_testing::resolved(whole, skipped + k)) << "held frame " << k;
      for (const auto& line : got) named += line.find('?') == std::string::npos;
    }
    EXPECT_GT(named, 20 * part.frame_count());  // samples and allocations of every frame, by name
    if (limit.unit == History::Limit::Unit::Bytes) {
      EXPECT_LE(history.bytes_held(), limit.value);
    }
  }
}

// The end of a session is held as its last record, the frames it had given; a session that ended
// without a frame held leaves nothing behind.
TEST(History, HoldsTheEndOfASession) {
  History history(frames_limit(100));
  history.add(name(0));
  history.add(frame(0, 0));
  history.add(name(1));
  history.add(frame(0, 1));
  history.end(RelayRecord::session_ended(0, 2));
  history.end(RelayRecord::session_ended(1, 0));
  std::vector<std::string> held;
  for (const RecordPtr& r : history.snapshot()) held.push_back(r->text);
  ASSERT_EQ(held.size(), 4u);
  EXPECT_EQ(held[3], "{\"session_ended\":true,\"inst_id\":0,\"frames\":2}");
  EXPECT_EQ(history.sessions_held(), 1u);
  EXPECT_EQ(history.bytes_held(), name(0)->wire_size() + 2 * frame(0, 0)->wire_size() + 4 + held[3].size());
}
