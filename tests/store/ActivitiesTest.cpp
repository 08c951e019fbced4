// Activity spans from the stream to the store: their record member, nesting and self times, the
// range table by name, and the Chrome trace's span events read back.
#include "store/Activities.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ingest/FLMReader.h"
#include "ingest/RecordParser.h"
#include "store/Export.h"
#include "store/FLMSession.h"
#include "sys/MemorySource.h"
#include "tools/feed/Amf3Writer.h"
#include "tools/feed/StreamGenerator.h"

using ingest::Record;
using ingest::RecordParser;
using store::ActivitySpan;
using store::FLMSession;
using store::FrameRange;

namespace {

// A stream written message by message as a player sends them.
struct Stream {
  feed::Amf3Writer w;
  // The delta is the time since the message before, and a span is sent when it ends. Its end is
  // therefore the running sum of deltas within the frame, and its start is that end less span. The
  // values must be written in the order the trait names are listed, which differs from the
  // parameter order.
  void span(const char* name, std::int64_t delta, std::int64_t span) {
    w.begin_object(".span", {"name", "span", "delta"});
    w.write_string(name);
    w.write_int(span);
    w.write_int(delta);
  }
  template <class V>
  void span_value(const char* name, std::int64_t delta, std::int64_t span, V&& value) {
    // The value is written by a callback, so that each caller picks its AMF type, a string or an
    // integer, while the other members stay the same.
    w.begin_object(".spanValue", {"name", "span", "delta", "value"});
    w.write_string(name);
    w.write_int(span);
    w.write_int(delta);
    value(w);
  }
  // Closes the frame. Its own delta still counts towards the frame's duration: spans ending at 100
  // followed by enter(5) make a frame of 105.
  void enter(std::int64_t delta) {
    w.begin_object(".time", {"name", "delta"});
    w.write_string(".enter");
    w.write_int(delta);
  }
};

// Two frames. The first, 105 us: .exit [0,100) holding .as.event "enterFrame" [10,60) (holding
// .as.actions [15,40), holding .rend.text [20,30)) and .swf.parse of 4096 bytes [70,90).
// The second, 30 us: an .as.event [0,10) inside another [0,30).
std::vector<std::uint8_t> hand_made() {
  // Inner spans come before the ones that hold them, because each is sent at its end. The ends of
  // the first frame are 30, 30+10=40, 40+20=60, 60+30=90 and 90+10=100. The clock starts again at
  // 0 after enter, so "click" ends at 10 and the span around it at 30.
  Stream s;
  s.span(".rend.text", 30, 10);
  s.span(".as.actions", 10, 25);
  s.span_value(".as.event", 20, 50, [](feed::Amf3Writer& w) { w.write_string("enterFrame"); });
  s.span_value(".swf.parse", 30, 20, [](feed::Amf3Writer& w) { w.write_int(4096); });
  s.span(".exit", 10, 100);
  s.enter(5);
  s.span_value(".as.event", 10, 10, [](feed::Amf3Writer& w) { w.write_string("click"); });
  s.span_value(".as.event", 20, 30, [](feed::Amf3Writer& w) { w.write_string("enterFrame"); });
  s.enter(0);
  return s.w.bytes();
}

// Runs the real reader over the bytes in memory and collects the JSON of each record, so the tests
// below cover the path from the wire format onwards.
std::vector<std::string> records_of(const std::vector<std::uint8_t>& stream) {
  std::vector<std::string> records;
  sys::MemorySource src(stream);
  ingest::FLMReader reader(src, 0, [&](std::string&& json) { records.push_back(std::move(json)); });
  reader.run();
  return records;
}

// One parser and one record serve all the lines, so each record must reach the session before the
// next parse overwrites it. A failed ASSERT here leaves only this helper, not the calling test.
void read_into(FLMSession& s, const std::vector<std::string>& records) {
  RecordParser parser;
  Record r;
  for (const auto& json : records) {
    ASSERT_TRUE(parser.parse(json, r)) << json;
    s.receive_frame_data(r);
  }
}

// Times are relative to the frame's start. The self time is the duration less that of the spans
// directly inside, and the value is empty for a span that has none.
struct Expected {
  std::string name;
  std::int64_t start, dur, self;
  std::uint32_t depth;
  std::string value;
};

// Names are compared as text through the store's table, since the ids depend on what was stored.
// The size check has to be fatal because the loop indexes got by the length of want.
void expect_spans(const FLMSession& s, std::size_t k, const std::vector<Expected>& want) {
  const auto& a = s.activities();
  auto got = a.frame(k);
  ASSERT_EQ(got.size(), want.size()) << "frame " << k;
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(k) + " span " + std::to_string(i));
    EXPECT_EQ(a.name(got[i].name), want[i].name);
    EXPECT_EQ(got[i].start, want[i].start);
    EXPECT_EQ(got[i].dur, want[i].dur);
    EXPECT_EQ(got[i].self, want[i].self);
    EXPECT_EQ(got[i].depth, want[i].depth);
    EXPECT_EQ(a.value_text(got[i]), want[i].value);
  }
}

}  // namespace

TEST(Activities, TheRecordCarriesEachSpanInArrivalOrder) {
  auto records = records_of(hand_made());
  ASSERT_EQ(records.size(), 2u);
  // Each entry is name, end and span, then the value if there is one. The end is the summed time,
  // not the delta: .as.actions was written with delta 10 and reads 40 here.
  EXPECT_NE(records[0].find(R"("activities":[[".rend.text",30,10],[".as.actions",40,25],)"
                            R"([".as.event",60,50,"enterFrame"],[".swf.parse",90,20,4096],[".exit",100,100]])"),
            std::string::npos)
      << records[0];
  // A frame without spans has no member at all.
  Stream s;
  s.enter(7);
  s.enter(7);
  auto plain = records_of(s.w.bytes());
  ASSERT_EQ(plain.size(), 2u);
  for (const auto& r : plain) EXPECT_EQ(r.find("activities"), std::string::npos) << r;
}

TEST(Activities, NestingAndSelfTimesOfAHandMadeStream) {
  FLMSession s("0");
  read_into(s, records_of(hand_made()));
  ASSERT_EQ(s.frame_count(), 2u);
  // Spans come back by start, parents first. Only direct children are taken from the self time:
  // .exit keeps 100-50-20=30, .as.event 50-25=25 and .as.actions 25-10=15.
  expect_spans(s, 0,
               {{".exit", 0, 100, 30, 0, ""},
                {".as.event", 10, 50, 25, 1, "enterFrame"},
                {".as.actions", 15, 25, 15, 2, ""},
                {".rend.text", 20, 10, 10, 3, ""},
                {".swf.parse", 70, 20, 20, 1, "4096"}});
  // Both spans start at 0, so the longer one goes first as the parent although it arrived second.
  // Its self time is 30-10=20.
  expect_spans(s, 1, {{".as.event", 0, 30, 20, 0, "enterFrame"}, {".as.event", 0, 10, 10, 1, "click"}});
}

TEST(Activities, TheRangeTableByName) {
  FLMSession s("0");
  read_into(s, records_of(hand_made()));
  const auto& a = s.activities();
  // Both ends of a FrameRange are included, so {0, 1} is two frames. Rows come by falling total.
  auto rows = a.table(FrameRange{0, 1});
  struct Want {
    std::string name;
    std::int64_t count, total, self, max;
  };
  // A span inside another of its name counts once in the total, its self time still counts.
  const std::vector<Want> want = {{".exit", 1, 100, 30, 100},      {".as.event", 3, 80, 55, 50},
                                  {".as.actions", 1, 25, 15, 25},  {".swf.parse", 1, 20, 20, 20},
                                  {".rend.text", 1, 10, 10, 10}};
  ASSERT_EQ(rows.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(a.name(rows[i].name), want[i].name);
    EXPECT_EQ(rows[i].count, want[i].count);
    EXPECT_EQ(rows[i].total, want[i].total);
    EXPECT_EQ(rows[i].self, want[i].self);
    EXPECT_EQ(rows[i].max, want[i].max);
  }
  // The mean divides by every span counted, the nested one included, so it is 80/3 and not 80/2.
  EXPECT_DOUBLE_EQ(rows[1].mean(), 80.0 / 3.0);
  // Each frame gives one pair of index and time, longest first. The nested "click" adds no pair of
  // its own, and the last argument caps how many pairs come back.
  auto longest = a.longest_frames(rows[1].name, FrameRange{0, 1}, 10);
  EXPECT_EQ(longest, (std::vector<std::pair<std::size_t, std::int64_t>>{{0, 50}, {1, 30}}));
  EXPECT_EQ(a.longest_frames(rows[1].name, FrameRange{0, 1}, 1).size(), 1u);
  // The second frame alone.
  rows = a.table(FrameRange{1, 1});
  // A name used only outside the range gets no row. The total is 30 and not 40, as the inner span
  // lies within the outer one.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].count, 2);
  EXPECT_EQ(rows[0].total, 30);
}

TEST(Activities, TheStoreGivesBackWhatTheRecordsSaid) {
  // A generated stream: every span of every record comes back by start, with its value.
  auto records = records_of(feed::StreamGenerator::generate(feed::FeedProfile(), 5, 120));
  // The session's name travels as a record of its own that is no frame. Without it, record k and
  // stored frame k line up, which the loop below relies on.
  std::erase_if(records, [](const std::string& r) { return r.find("\"session_name\"") != std::string::npos; });
  FLMSession s("0");
  read_into(s, records);
  ASSERT_EQ(s.frame_count(), records.size());
  RecordParser parser;
  Record r;
  std::size_t spans = 0, values = 0;
  for (std::size_t k = 0; k < records.size(); ++k) {
    ASSERT_TRUE(parser.parse(records[k], r));
    auto got = s.activities().frame(k);
    ASSERT_EQ(got.size(), r.activities.size()) << k;
    // The record is in arrival order and the store is by start, so spans are matched as a set. A
    // stored span may be used once only; otherwise two equal spans in the record could both be met
    // by a single stored one.
    std::vector<bool> matched(got.size(), false);
    for (const auto& want : r.activities) {
      bool found = false;
      for (std::size_t i = 0; i < got.size() && !found; ++i) {
        if (matched[i]) continue;
        const ActivitySpan& g = got[i];
        if (s.activities().name(g.name) == want.name && g.start == want.end - want.span && g.dur == want.span &&
            s.activities().value_text(g) == want.value)
          found = matched[i] = true;
      }
      EXPECT_TRUE(found) << "frame " << k << ": " << want.name;
      spans++;
      if (!want.value.empty()) values++;
    }
    // The matching above ignores order, so the order by start is checked separately.
    for (std::size_t i = 1; i < got.size(); ++i) EXPECT_LE(got[i - 1].start, got[i].start);
  }
  // Guards against an empty pass: the generated stream must average more than one span a frame,
  // and some must carry values.
  EXPECT_GT(spans, records.size());
  EXPECT_GT(values, 0u);
}

TEST(Activities, MalformedEntriesAreSkipped) {
  FLMSession s("0");
  RecordParser parser;
  Record r;
  // "x" is no array, [1,2,3] has no text for a name and [".b"] has no times, so these three go.
  // The entry .c stays despite its negative span and object value. By start, .a is at 10-5=5, .d
  // at 40-30=10, and .c comes last because of its huge end.
  ASSERT_TRUE(parser.parse(
      R"({"id":0,"inst_id":0,"offset":0,"duration":{"total":50},"activities":[[".a",10,5],"x",[1,2,3],[".b"],)"
      R"([".c",9223372036854775807,-4,{"o":1}],[".d",40,30,2.5]]})",
      r));
  s.receive_frame_data(r);
  auto got = s.activities().frame(0);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(s.activities().name(got[0].name), ".a");
  EXPECT_EQ(s.activities().name(got[1].name), ".d");
  EXPECT_EQ(s.activities().value_text(got[1]), "2.5");
  EXPECT_EQ(s.activities().name(got[2].name), ".c");
  EXPECT_EQ(got[2].dur, 0);  // a negative span is none
}

TEST(Activities, TheChromeTraceWritesEachSpanAtItsTime) {
  FLMSession s("0");
  read_into(s, records_of(hand_made()));
  std::string text = store::Export::chrome_trace(s, FrameRange{0, 1});
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  ASSERT_EQ(parser.parse(text).get(doc), simdjson::SUCCESS) << text;
  struct Event {
    std::string name, cat, value;
    std::int64_t ts, dur;
  };
  std::vector<Event> events;
  for (auto e : simdjson::dom::array(doc["traceEvents"])) {
    // "X" marks a complete event, one with both a start and a duration. Other phases have no place
    // in the list compared below.
    if (std::string_view(e["ph"]) != "X") continue;
    Event ev{std::string(std::string_view(e["name"])), std::string(std::string_view(e["cat"])), "", e["ts"], e["dur"]};
    simdjson::dom::element v;
    // get() returns an error code that is zero on success, so the negation means the member
    // exists. Strings are taken without their quotes and numbers as their JSON text, which lets
    // one string field hold both.
    if (!e["args"]["value"].get(v)) ev.value = v.is_string() ? std::string(std::string_view(v)) : simdjson::to_string(v);
    if (ev.cat == "frame") {
      // The category totals are the frame's.
      EXPECT_TRUE(e["args"]["as_us"].is_int64());
      EXPECT_TRUE(e["args"]["other_us"].is_int64());
    }
    events.push_back(ev);
  }
  // The trace has one time line, so the second frame starts where the first ended, at 105, and its
  // spans are shifted by as much. Each frame's event comes before its spans, and frames are
  // numbered from 1. Names starting with .as and .rend get a category of their own here, while
  // .exit and .swf.parse fall under "other".
  const std::vector<std::tuple<std::string, std::string, std::int64_t, std::int64_t, std::string>> want = {
      {"Frame 1", "frame", 0, 105, ""},          {".exit", "other", 0, 100, ""},
      {".as.event", "as", 10, 50, "enterFrame"}, {".as.actions", "as", 15, 25, ""},
      {".rend.text", "rend", 20, 10, ""},        {".swf.parse", "other", 70, 20, "4096"},
      {"Frame 2", "frame", 105, 30, ""},         {".as.event", "as", 105, 30, "enterFrame"},
      {".as.event", "as", 105, 10, "click"}};
  ASSERT_EQ(events.size(), want.size()) << text;
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].name, std::get<0>(want[i]));
    EXPECT_EQ(events[i].cat, std::get<1>(want[i]));
    EXPECT_EQ(events[i].ts, std::get<2>(want[i]));
    EXPECT_EQ(events[i].dur, std::get<3>(want[i]));
    EXPECT_EQ(events[i].value, std::get<4>(want[i]));
  }
}

// The find's walk over the stored spans (ids and values alone) agrees with the spans the store
// gives back, for every name and value marked on its own: many names (heads of more than one
// byte), long and negative times, every kind of value, frames with none or one span.
TEST(Activities, FindMarksAgreeWithTheSpans) {
  FLMSession s("0");
  RecordParser parser;
  Record r;
  // A fixed seed gives the same frames on every run, so a failure can be repeated.
  std::uint64_t seed = 7;
  auto next = [&](std::uint64_t n) {
    // The unsigned product wraps by design. The shift drops the weak low bits and leaves 31, so n
    // must stay well below 2^31 for the whole range to be reachable.
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return (seed >> 33) % n;
  };
  // The order matters: the first two words are written in quotes as text, and the last three bare
  // as JSON numbers that are not plain integers.
  const char* words[] = {"click", "enterFrame", "1.5", "-2.25", "1e300"};
  for (int k = 0; k < 300; ++k) {
    std::string json = R"({"id":)" + std::to_string(k) + R"(,"inst_id":0,"duration":{"total":20000},"activities":[)";
    // Frames 0, 17, 34 and so on have no spans, other multiples of 13 have exactly one, and the
    // rest have 0 to 39.
    const std::size_t spans = k % 17 == 0 ? 0 : k % 13 == 0 ? 1 : next(40);
    for (std::size_t i = 0; i < spans; ++i) {
      // Ends run from -1000 to 2998999. One span in four may last up to 4999999, so many starts
      // lie far before the frame's own start.
      const std::int64_t end = std::int64_t(next(3000000)) - 1000;
      const std::int64_t span = next(4) == 0 ? std::int64_t(next(5000000)) : std::int64_t(next(200));
      json += std::string(i ? "," : "") + "[\".n" + std::to_string(next(70)) + "\"," + std::to_string(end) + "," +
              std::to_string(span);
      // Two of the five outcomes add no value. The integers run from -2^29 to 2^29-1, so both
      // signs occur.
      switch (next(5)) {
        case 0: json += ",\"" + std::string(words[next(2)]) + "\""; break;
        case 1: json += "," + std::string(words[2 + next(3)]); break;
        case 2: json += "," + std::to_string(std::int64_t(next(1u << 30)) - (1 << 29)); break;
        default: break;
      }
      json += "]";
    }
    json += "]}";
    ASSERT_TRUE(parser.parse(json, r)) << json;
    s.receive_frame_data(r);
  }
  const auto& a = s.activities();
  ASSERT_GT(a.name_count(), 40u);
  const FrameRange all{0, s.frame_count() - 1};
  // names and values hold one byte for each id, non-zero for a wanted one; an empty vector or
  // string asks for nothing of that kind. The predicate want says the same thing in terms of
  // decoded spans, which gives a second, slower answer to compare with.
  auto check = [&](const std::string& what, const std::vector<std::uint8_t>& names,
                   const std::vector<std::uint8_t>& values, const std::string& digits,
                   const std::function<bool(const ActivitySpan&)>& want) {
    SCOPED_TRACE(what);
    std::vector<std::uint8_t> hit(s.frame_count(), 0);
    // Frames marked before stay marked and are not read again.
    hit[5] = 1;
    a.mark_frames_using(all, store::Activities::Marks{names, values, digits}, hit);
    std::size_t found = 0;
    for (std::size_t k = 0; k < s.frame_count(); ++k) {
      bool expect = k == 5;
      for (const auto& span : a.frame(k)) expect = expect || want(span);
      EXPECT_EQ(hit[k] != 0, expect) << "frame " << k;
      found += expect;
    }
    // Frame 5 is always counted, so more than one means the mark also hit a frame by its spans.
    EXPECT_GT(found, 1u);
  };
  for (std::uint32_t id = 0; id < a.name_count(); ++id) {
    std::vector<std::uint8_t> names(a.name_count(), 0);
    names[id] = 1;
    check("name " + a.name(id), names, {}, "", [&](const ActivitySpan& span) { return span.name == id; });
  }
  for (std::uint32_t id = 0; id < a.value_count(); ++id) {
    std::vector<std::uint8_t> values(a.value_count(), 0);
    values[id] = 1;
    // Integers have no entry in the value table, so text is compared as an id only for the other
    // kinds that carry a value.
    check("value " + a.value(id), {}, values, "", [&](const ActivitySpan& span) {
      return span.kind != ActivitySpan::Value::Integer && span.kind != ActivitySpan::Value::None && span.text == id;
    });
  }
  // Digits are looked for inside the decimal text of integers only. "-" thus finds every negative
  // integer, but not a frame whose only negative value is -2.25.
  for (const std::string digits : {"77", "-1", "9", "-"}) {
    check("digits " + digits, {}, {}, digits, [&](const ActivitySpan& span) {
      return span.kind == ActivitySpan::Value::Integer && a.value_text(span).find(digits) != std::string::npos;
    });
  }
}

// Frames that stretch the stored form: each comes back span for span, by start with each parent
// before the spans inside it, whatever the scale of its times, its depth or the kind of its values.
TEST(Activities, EveryFrameShapeComesBackExactly) {
  using Kind = Record::Activity::Value;
  using Activity = Record::Activity;
  // Takes the end before the span, as the record does, so act(".a", 5, 100) starts at -95.
  auto act = [](std::string name, std::int64_t end, std::int64_t span, Kind kind = Kind::None,
                std::string value = {}) { return Activity{std::move(name), end, span, kind, std::move(value)}; };
  constexpr std::int64_t LIMIT = std::int64_t(1) << 50;  // the reader's bound on times
  struct Case {
    const char* what;
    std::vector<Activity> spans;  // in arrival order
  };
  // Records are built by hand here, past the parser, to reach these limits. The start of .far is
  // -2^50-2^50=-2^51, beyond the bound on ends. The smallest 64-bit integer must come back
  // exactly, and the 20-digit number, which fits no 64-bit integer, must keep its text.
  std::vector<Case> cases = {
      {"spans starting before the frame", {act(".a", 5, 100), act(".b", 40, 20), act(".c", -3, 7)}},
      {"long durations beside short ones",
       {act(".tiny", 3, 1), act(".long", 5000000000, 5000000000), act(".tiny", 5000000001, 1), act(".mid", 70000, 65536)}},
      {"times at the reader's bounds among short ones",
       {act(".far", -LIMIT, LIMIT), act(".near", LIMIT, 0), act(".all", LIMIT, LIMIT), act(".s", 1, 1), act(".s", 2, 1),
        act(".s", 3, 1), act(".s", 4, 1), act(".s", 5, 1), act(".s", 6, 1)}},
      {"values of every kind",
       {act(".t", 10, 5, Kind::Text, "click"),
        act(".i", 20, 5, Kind::Number, "4096"),
        act(".neg", 30, 5, Kind::Number, "-7"),
        act(".min", 40, 5, Kind::Number, "-9223372036854775808"),
        act(".n", 50, 5, Kind::Number, "2.5"),
        act(".big", 60, 5, Kind::Number, "99999999999999999999"),
        act(".empty", 70, 5, Kind::Text, ""),
        act(".none", 80, 5)}},
      {"equal times: the later arrival holds the earlier", {act(".x", 10, 10), act(".y", 10, 10), act(".z", 10, 0)}},
      {"one span", {act(".only", 0, 0)}},
  };
  // Deep nesting, past what a chart draws: 300 spans each inside the one before.
  Case deep{"300 levels", {}};
  // Span i starts at (1000-i)-(1000-2i)=i and ends at 1000-i, so 0 is [0,1000) and 299 is
  // [299,701). Counting down makes the innermost arrive first, as in a real stream.
  for (int i = 299; i >= 0; --i) deep.spans.push_back(act(".d" + std::to_string(i % 3), 1000 - i, 1000 - 2 * i));
  cases.push_back(deep);
  // Many names in one frame (codes past a byte) after a frame without spans.
  Case names{"200 names", {}};
  // Span i covers [10i, 10i+9), so none overlaps another and the frame tests the number of names
  // without any nesting.
  for (int i = 0; i < 200; ++i) names.spans.push_back(act(".name" + std::to_string(i), 10 * i + 9, 9));
  cases.push_back({"no spans", {}});
  cases.push_back(names);

  FLMSession s("0");
  for (const Case& c : cases) {
    Record r;
    r.duration.total = 100;
    r.activities = c.spans;
    s.receive_frame_data(r);
  }
  const auto& a = s.activities();
  for (std::size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(cases[k].what);
    std::vector<Activity> want = cases[k].spans;
    std::vector<std::size_t> order(want.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Sorts indices, so that the arrival position is still there to break ties: earlier start
    // first, then later end, then later arrival. For .x and .y, both [0,10), this puts .y first as
    // the holder.
    std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
      const std::int64_t sx = want[x].end - want[x].span, sy = want[y].end - want[y].span;
      if (sx != sy) return sx < sy;
      if (want[x].end != want[y].end) return want[x].end > want[y].end;
      return x > y;
    });
    auto got = a.frame(k);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      const Activity& w = want[order[i]];
      SCOPED_TRACE("span " + std::to_string(i) + " " + w.name);
      EXPECT_EQ(a.name(got[i].name), w.name);
      EXPECT_EQ(got[i].start, w.end - w.span);
      EXPECT_EQ(got[i].dur, w.span);
      EXPECT_EQ(a.value_text(got[i]), w.value);
      EXPECT_EQ(got[i].kind == ActivitySpan::Value::None, w.kind == Kind::None);
      // Only the deep case has 300 spans. Its i-th span by start lies inside i others, but the
      // stored depth stops at 256, so spans 256 to 299 all report 256.
      if (cases[k].spans.size() == 300) {
        EXPECT_EQ(got[i].depth, std::min<std::uint32_t>(std::uint32_t(i), 256));
      }
    }
  }
  // The table counts what the frames hold.
  std::int64_t count = 0;
  for (const auto& row : a.table(FrameRange{0, cases.size() - 1})) count += row.count;
  std::size_t spans = 0;
  for (const Case& c : cases) spans += c.spans.size();
  EXPECT_EQ(count, std::int64_t(spans));
}

// A range long enough to be read in parts side by side gives the table its parts give one by one:
// counts, totals and self times add up across parts, the longest span is the longest of any part.
TEST(Activities, ALongRangeReadInPartsAddsUpAsItsPieces) {
  using Activity = Record::Activity;
  store::Activities a;
  Record r;
  // That is 98309 frames. The pieces below start at multiples of 20000, so past frame 0 they are
  // cut at other places than multiples of 32768.
  constexpr std::size_t FRAMES = 3 * 32768 + 5;
  for (std::size_t k = 0; k < FRAMES; ++k) {
    // The three spans nest. With d = 0 they are [5,10) inside [5,40) inside [0,50). In two frames
    // of three the middle one shares the name .as.event with the outer, so the total must leave it
    // out in the parts as well as in the whole.
    const std::int64_t d = std::int64_t(k % 97);
    r.activities = {Activity{".as.actions", 10 + d, 5 + d % 4, Activity::Value::None, {}},
                    Activity{k % 3 ? ".as.event" : ".rend.text", 40 + d, 35 + d, Activity::Value::None, {}},
                    Activity{".as.event", 50 + d, 50 + d, Activity::Value::None, {}}};
    a.append(r);
  }
  const std::vector<store::ActivityRow> whole = a.table(FrameRange{0, FRAMES - 1});
  // Keyed by name because rows are ordered by total, and that order may differ from piece to
  // piece.
  std::map<std::string, store::ActivityRow> pieces;
  // The last frame is included, hence the -1: the pieces are 0 to 19999 and so on, ending with
  // 80000 to 98308.
  for (std::size_t first = 0; first < FRAMES; first += 20000)
    for (const store::ActivityRow& row : a.table(FrameRange{first, std::min(FRAMES, first + 20000) - 1})) {
      store::ActivityRow& sum = pieces[a.name(row.name)];
      sum.count += row.count;
      sum.total += row.total;
      sum.self += row.self;
      // The longest span is the one figure that must not be added up.
      sum.max = std::max(sum.max, row.max);
    }
  // Equal sizes, together with at() throwing for an absent name, prove that both sides hold the
  // same names.
  ASSERT_EQ(whole.size(), pieces.size());
  for (const store::ActivityRow& row : whole) {
    SCOPED_TRACE(a.name(row.name));
    const store::ActivityRow& want = pieces.at(a.name(row.name));
    EXPECT_EQ(row.count, want.count);
    EXPECT_EQ(row.total, want.total);
    EXPECT_EQ(row.self, want.self);
    EXPECT_EQ(row.max, want.max);
  }
}
