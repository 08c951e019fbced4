// The trace log: the content's trace() lines from the stream to the session, bounded, and out again as trace events.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <string>
#include <vector>

#include "ingest/FLMReader.h"
#include "ingest/RecordParser.h"
#include "store/Export.h"
#include "store/FLMSession.h"
#include "store/TraceLog.h"
#include "sys/MemorySource.h"
#include "tools/feed/Amf3Writer.h"

using store::FLMSession;
using store::FrameRange;
using store::TraceLog;

namespace {

// A player's stream: per frame, its trace lines, then `delta` microseconds of frame.
struct Stream {
  // The writer's string and traits tables last as long as the struct, so later records refer back
  // to names spelled out in earlier ones. The bytes make sense only when read from the start.
  feed::Amf3Writer w;
  const std::vector<std::string> value = {"name", "value"}, time = {"name", "delta"};
  // Writes the values in the order `value` lists the members, because a sealed AMF3 object carries
  // no names beside its values.
  void trace(const std::string& text) {
    w.begin_object(".value", value);
    w.write_string(".trace");
    w.write_string(text);
  }
  // Time passes only through these records: ".enter" closes the frame, while the other names used
  // here move the clock inside it.
  void timed(const std::string& name, std::int64_t delta) {
    w.begin_object(".time", time);
    w.write_string(name);
    w.write_int(delta);
  }
};

std::vector<std::string> read(FLMSession& s, const std::vector<std::uint8_t>& bytes) {
  std::vector<std::string> records;
  sys::MemorySource src(bytes);
  ingest::RecordParser parser;
  ingest::FLMReader reader(src, 0, [&](std::string&& json) {
    // `json` is an lvalue here, so this copies it and leaves the text whole for the parser below.
    records.push_back(json);
    ingest::Record r;
    // The assertion returns from the lambda alone: a record that does not parse is reported and
    // not stored, and the reader goes on.
    ASSERT_TRUE(parser.parse(json, r)) << json;
    s.receive_frame_data(r);
  });
  reader.run();
  return records;
}

}  // namespace

TEST(TraceLog, LinesTravelWithTheirFrameAndTime) {
  Stream st;
  st.trace("first");  // at the very start
  st.timed(".as.event", 3000);
  // The quotes and the line break must survive the trip through the reader's JSON.
  st.trace("after \"3 ms\"\n of script");  // 3 ms into frame 1
  st.timed(".enter", 17000);
  st.timed(".enter", 16000);  // frame 2: no lines
  st.timed(".rend.screen", 500);
  st.trace("third");  // frame 3: 20 + 16 + 0.5 ms since the start
  st.timed(".enter", 16000);
  FLMSession s("0");
  std::vector<std::string> records = read(s, st.w.bytes());
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1].find("\"trace\""), std::string::npos) << "a frame without lines keeps its record as it was";
  ASSERT_EQ(s.trace_log().size(), 3u);
  struct Want {
    std::uint32_t frame;
    std::int64_t time;
    std::string text;
  };
  // Frames are indexed from 0 here, so the third one is 2. Times are microseconds from the start:
  // 3000 + 17000 + 16000 + 500 = 36500.
  const Want want[] = {{0, 0, "first"}, {0, 3000, "after \"3 ms\"\n of script"}, {2, 36500, "third"}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(s.trace_log()[i].frame, want[i].frame) << i;
    EXPECT_EQ(s.trace_log()[i].time, want[i].time) << i;
    EXPECT_EQ(s.trace_log()[i].text, want[i].text) << i;
  }
  using Lines = std::pair<std::size_t, std::size_t>;
  // A range includes both its ends, while the pair is the first line and one past the last. Frame
  // 1 has no lines and yields the empty pair (2, 2), the place where they would stand.
  EXPECT_EQ(s.trace_log().lines_of(FrameRange{0, 0}), Lines(0, 2));
  EXPECT_EQ(s.trace_log().lines_of(FrameRange{1, 1}), Lines(2, 2));
  EXPECT_EQ(s.trace_log().lines_of(FrameRange{1, 2}), Lines(2, 3));
  EXPECT_EQ(s.trace_log().dropped(), 0u);
}

TEST(TraceLog, TheNewestLinesAreKeptWithinTheBoundAndTheDroppedCounted) {
  struct Case {
    const char* what;
    std::size_t max_lines, max_bytes;
    std::size_t lines;  // added, one per frame, each 10 bytes of text
    std::size_t kept;
  };
  const std::size_t per_line = sizeof(TraceLog::Line) + 10;
  const Case cases[] = {
      {"within both bounds", 100, 100 * per_line, 50, 50},
      {"the line bound", 20, 100 * per_line, 50, 20},
      {"the byte bound", 100, 7 * per_line + 3, 50, 7},
      {"exactly at both", 10, 10 * per_line, 10, 10},
      {"nothing kept", 0, 0, 5, 0},
  };
  for (const Case& c : cases) {
    TraceLog log(c.max_lines, c.max_bytes);
    for (std::size_t k = 0; k < c.lines; ++k) {
      char text[32];
      std::snprintf(text, sizeof text, "line %05zu", k);
      log.add(static_cast<std::uint32_t>(k), std::int64_t(k) * 1000, text);
    }
    ASSERT_EQ(log.size(), c.kept) << c.what;
    EXPECT_EQ(log.dropped(), c.lines - c.kept) << c.what;
    EXPECT_LE(log.bytes(), c.max_bytes) << c.what;
    if (c.kept) {
      // For the line bound, 50 added and 20 kept leave frames 30 to 49. With nothing kept there is
      // no log[0] to look at, hence the condition.
      EXPECT_EQ(log[0].frame, c.lines - c.kept) << c.what << ": the oldest go first";
      EXPECT_EQ(log[c.kept - 1].frame, c.lines - 1) << c.what;
    }
    // The dropped frames have no lines left; a range over them finds none.
    if (c.kept < c.lines) {
      // An end index of 0 means the range stops before the first kept line.
      EXPECT_EQ(log.lines_of(FrameRange{0, c.lines - c.kept - 1}).second, 0u) << c.what;
    }
  }
  // A session's log shrinks at once when it is bounded tighter.
  FLMSession s("0");
  Stream st;
  for (int k = 0; k < 30; ++k) {
    st.trace("frame " + std::to_string(k));
    st.timed(".enter", 16000);
  }
  read(s, st.w.bytes());
  EXPECT_EQ(s.trace_log().size(), 30u);
  s.limit_trace_log(12, TraceLog::DEFAULT_MAX_BYTES);
  EXPECT_EQ(s.trace_log().size(), 12u);
  EXPECT_EQ(s.trace_log().dropped(), 18u);
  EXPECT_EQ(s.trace_log()[0].text, "frame 18");
}

TEST(TraceLog, AnOverlongLineKeepsItsStartInWholeCharacters) {
  TraceLog log;
  // "é" is two bytes: the cut at MAX_LINE_BYTES would fall inside one.
  std::string text = "x";
  while (text.size() < TraceLog::MAX_LINE_BYTES + 100) text += "\xC3\xA9";
  log.add(0, 0, text);
  const std::string& kept = log[0].text;
  const std::string ellipsis = "\u2026";
  // Guards the unsigned subtractions below, which would wrap if the kept text were shorter than
  // the ellipsis.
  ASSERT_GT(kept.size(), ellipsis.size());
  EXPECT_EQ(kept.substr(kept.size() - ellipsis.size()), ellipsis);
  std::string start = kept.substr(0, kept.size() - ellipsis.size());
  EXPECT_LE(start.size(), TraceLog::MAX_LINE_BYTES);
  EXPECT_EQ(start, text.substr(0, start.size()));
  // One byte of "x" plus 2n bytes is odd, so an even length would mean half a character was kept.
  EXPECT_EQ(start.size() % 2, 1u) << "x and whole two-byte characters";
}

TEST(TraceLog, TheChromeTraceHoldsTheRangesLinesAsInstantEvents) {
  Stream st;
  for (int k = 0; k < 6; ++k) {
    st.timed(".as.event", 2000);
    // Odd k writes a line, so frames 2, 4 and 6, counted from 1, have one each.
    if (k % 2 == 1) st.trace("line of frame " + std::to_string(k + 1) + " \"quoted\"");
    st.timed(".enter", 14000);
  }
  FLMSession s("0");
  read(s, st.w.bytes());
  s.limit_trace_log(2, TraceLog::DEFAULT_MAX_BYTES);  // frame 2's line is dropped: 1 said
  // The range counts from 0, so it covers frames 1 to 5 as the texts number them.
  const std::string text = store::Export::chrome_trace(s, FrameRange{0, 4});
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  ASSERT_EQ(parser.parse(text).get(doc), simdjson::SUCCESS) << text;
  EXPECT_EQ(std::int64_t(doc["otherData"]["trace_lines_dropped"]), 1);
  struct Instant {
    std::string name;
    std::int64_t ts, frame;
    bool operator==(const Instant&) const = default;
  };
  std::vector<Instant> got;
  for (simdjson::dom::element e : doc["traceEvents"].get_array()) {
    if (std::string_view(e["ph"]) != "i") continue;
    EXPECT_EQ(std::string_view(e["cat"]), "trace");
    EXPECT_EQ(std::string_view(e["s"]), "t");
    EXPECT_EQ(std::int64_t(e["pid"]), 1);
    EXPECT_EQ(std::int64_t(e["tid"]), 1);
    got.push_back({std::string(std::string_view(e["name"])), std::int64_t(e["ts"]), std::int64_t(e["args"]["frame"])});
  }
  // Frames 4 and 6 keep their lines; 6 is outside the range. Each came 2 ms into its frame.
  const std::vector<Instant> want = {{"line of frame 4 \"quoted\"", 3 * 16000 + 2000, 4}};
  // Three frames of 16000 microseconds precede frame 4, so its line is at 50000. The event's frame
  // counts from 1, where the log itself holds 3.
  EXPECT_EQ(got, want);
}

TEST(TraceLog, ATraceWithoutTextKeepsWhatItSaysAndANullOneIsNoLine) {
  Stream st;
  // Written by hand, as trace() can send only strings.
  st.w.begin_object(".value", st.value);
  st.w.write_string(".trace");
  st.w.write_int(42);
  st.w.begin_object(".value", st.value);
  st.w.write_string(".trace");
  st.w.write_null();
  st.trace("");  // an empty line is still a line
  st.timed(".enter", 16000);
  FLMSession s("0");
  read(s, st.w.bytes());
  ASSERT_EQ(s.frame_count(), 1u);
  // Three traces went in: the number and the empty string are kept, and the null leaves no gap
  // between them.
  ASSERT_EQ(s.trace_log().size(), 2u);
  EXPECT_EQ(s.trace_log()[0].text, "42");
  EXPECT_EQ(s.trace_log()[1].text, "");
}
