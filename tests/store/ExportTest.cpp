// Exports read back with a parser of their format: speedscope and Chrome trace as JSON, frames as CSV.
#include "store/Export.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "store/CallTree.h"
#include "ingest/FLMReader.h"
#include "store/FLMSession.h"
#include "ingest/RecordParser.h"
#include "sys/MemorySource.h"
#include "tools/feed/StreamGenerator.h"

using store::Export;
using store::FLMSession;
using store::FrameRange;

namespace {

// Runs a generated stream through the reader and parser into the session. Each record is parsed
// into the same `r`, which is handed to the session before the next one replaces it.
void fill(FLMSession& s, int frames) {
  std::vector<std::uint8_t> stream = feed::StreamGenerator::generate(feed::FeedProfile(), 3, frames);
  sys::MemorySource src(stream);
  ingest::RecordParser parser;
  ingest::Record r;
  ingest::FLMReader reader(src, 0, [&](std::string&& json) {
    ASSERT_TRUE(parser.parse(json, r));
    s.receive_frame_data(r);
  });
  reader.run();
}

void add(FLMSession& s, const std::string& json) {
  static ingest::RecordParser parser;
  ingest::Record r;
  std::string error;
  ASSERT_TRUE(parser.parse(json, r, &error)) << error << ": " << json;
  s.receive_frame_data(r);
}

// One profile of a speedscope file as paths of frame names, each with its weight, in file order.
std::vector<std::pair<std::vector<std::string>, std::int64_t>> paths_of(simdjson::dom::element doc,
                                                                       std::size_t profile) {
  // Samples refer to frames by their index in the shared list, so the names are collected first
  // and each index is looked up with at(), which throws on one out of range.
  std::vector<std::string> names;
  for (auto f : simdjson::dom::array(doc["shared"]["frames"])) names.emplace_back(std::string_view(f["name"]));
  simdjson::dom::element p = simdjson::dom::array(doc["profiles"]).at(profile);
  std::vector<std::pair<std::vector<std::string>, std::int64_t>> out;
  simdjson::dom::array samples = p["samples"], weights = p["weights"];
  EXPECT_EQ(samples.size(), weights.size());
  auto w = weights.begin();
  for (auto stack : samples) {
    std::vector<std::string> path;
    for (auto i : simdjson::dom::array(stack)) path.push_back(names.at(std::uint64_t(i)));
    out.emplace_back(path, std::int64_t(*w));
    ++w;
  }
  return out;
}

// RFC 4180 fields, quotes doubled inside quoted fields; rows end at LF (or CRLF).
std::vector<std::vector<std::string>> read_csv(const std::string& text) {
  std::vector<std::vector<std::string>> rows(1);
  std::string field;
  bool quoted = false, in_field = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      // A doubled quote stands for one and uses up both characters: "a""b" reads as a"b. A single
      // one closes the quoting.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') field += text[++i];
      else if (c == '"') quoted = false;
      else field += c;
    } else if (c == '"' && !in_field) {
      // A quote opens quoting only as a field's first character; later in a field it is plain
      // text.
      quoted = in_field = true;
    } else if (c == ',') {
      rows.back().push_back(field);
      field.clear();
      in_field = false;
    } else if (c == '\n') {
      rows.back().push_back(field);
      field.clear();
      in_field = false;
      rows.emplace_back();
    } else if (c != '\r') {
      field += c;
      in_field = true;
    }
  }
  // A final line end has opened a row that never got a field; it is dropped so rows.size() counts
  // real rows.
  if (rows.back().empty()) rows.pop_back();
  return rows;
}

}  // namespace

TEST(Export, SpeedscopeHoldsEveryPathOnceWithItsTicks) {
  FLMSession s("0");
  fill(s, 120);
  s.end_connection();
  // The range leaves out frames at both ends of the session, so an export that ignored its bounds
  // would not match the sums and tree of the range.
  FrameRange r{10, 99};
  std::string text = Export::speedscope(s, r);
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  ASSERT_EQ(parser.parse(text).get(doc), simdjson::SUCCESS) << text.substr(0, 200);
  EXPECT_EQ(std::string_view(doc["$schema"]), "https://www.speedscope.app/file-format-schema.json");
  simdjson::dom::array frames = doc["shared"]["frames"];
  std::vector<std::string> names;
  for (auto f : frames) names.emplace_back(std::string_view(f["name"]));
  simdjson::dom::array profiles = doc["profiles"];
  ASSERT_EQ(profiles.size(), 2u);

  // The sampled ticks: one stack per distinct path, weights positive, frames in range.
  simdjson::dom::element ticks = profiles.at(0);
  EXPECT_EQ(std::string_view(ticks["type"]), "sampled");
  EXPECT_EQ(std::string_view(ticks["unit"]), "none");
  simdjson::dom::array samples = ticks["samples"], weights = ticks["weights"];
  ASSERT_EQ(samples.size(), weights.size());
  std::map<std::vector<std::string>, std::int64_t> by_path;
  std::int64_t sum = 0;
  auto w = weights.begin();
  for (auto stack : samples) {
    std::vector<std::string> path;
    for (auto i : simdjson::dom::array(stack)) {
      std::uint64_t index = i;
      ASSERT_LT(index, names.size());
      path.push_back(names[index]);
    }
    std::int64_t weight = *w;
    ++w;
    EXPECT_GT(weight, 0);
    // Ticks of one path must be added into one stack, so finding a path again means they were
    // split.
    EXPECT_EQ(by_path.count(path), 0u) << "a path twice";
    by_path[path] = weight;
    sum += weight;
  }
  EXPECT_EQ(std::int64_t(ticks["endValue"]), sum);
  EXPECT_EQ(sum, s.sums(r).sample_ticks);
  // Each path's weight is its node's own ticks in the range's tree.
  store::CallTree t = store::CallTree::top_down(s, r);
  std::size_t checked = 0;
  // The tree is walked with an explicit stack, each entry holding a node and its path from the
  // root. The root itself has an empty path.
  std::vector<std::pair<store::CallTree::Index, std::vector<std::string>>> todo{{store::CallTree::ROOT, {}}};
  while (!todo.empty()) {
    auto [i, path] = todo.back();
    todo.pop_back();
    // Nodes with no own ticks have no stack in the file, so only the others are compared. A path
    // missing from the file reads as 0 from the map, which can't equal a positive self().
    if (i != store::CallTree::ROOT && t.self(i) > 0) {
      EXPECT_EQ(by_path[path], t.self(i));
      ++checked;
    }
    for (std::size_t k = 0; k < t.child_count(i); ++k) {
      auto longer = path;
      longer.emplace_back(s.method_name(t.method(t.child(i, k))));
      todo.push_back({t.child(i, k), longer});
    }
  }
  // The loop shows that each node with own ticks is in the file; equal counts show that the file
  // has no stack without a node.
  EXPECT_EQ(checked, by_path.size());

  // The allocated bytes: every allocation of the range, each stack ending in its type.
  simdjson::dom::element alloc = profiles.at(1);
  EXPECT_EQ(std::string_view(alloc["unit"]), "bytes");
  std::int64_t bytes = 0;
  for (auto v : simdjson::dom::array(alloc["weights"])) bytes += std::int64_t(v);
  EXPECT_EQ(bytes, s.sums(r).alloc_bytes);
  EXPECT_EQ(std::int64_t(alloc["endValue"]), bytes);
}

TEST(Export, ChromeTraceNestsTheSpansInsideTheirFrames) {
  FLMSession s("0");
  fill(s, 40);
  FrameRange r{0, 29};
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  std::string text = Export::chrome_trace(s, r);
  ASSERT_EQ(parser.parse(text).get(doc), simdjson::SUCCESS);
  EXPECT_EQ(std::string_view(doc["displayTimeUnit"]), "ms");
  // `frames` counts the frame events seen and also gives the next one's place in the session,
  // r.first + frames, so the events must come in frame order.
  std::size_t frames = 0, counters = 0, names = 0, spans = 0;
  std::int64_t frame_start = 0, frame_end = 0;
  for (auto e : simdjson::dom::array(doc["traceEvents"])) {
    std::string_view ph = e["ph"];
    // Every event names a category, the metadata and counters too.
    EXPECT_TRUE(e["cat"].is_string()) << simdjson::to_string(e);
    // Metadata, counters and instants are left before the duration is read: only complete events,
    // "X", go on to the checks of ts and dur.
    if (ph == "M") {
      ++names;
      continue;
    }
    if (ph == "C") {
      ++counters;
      EXPECT_TRUE(e["args"]["total"].is_int64());
      continue;
    }
    if (ph == "i") continue;  // trace lines: TraceLogTest reads them back
    ASSERT_EQ(ph, "X");
    std::int64_t ts = e["ts"], dur = e["dur"];
    EXPECT_GE(dur, 0);
    EXPECT_EQ(std::int64_t(e["pid"]), 1);
    EXPECT_EQ(std::int64_t(e["tid"]), 1);
    if (std::string_view(e["cat"]) == "frame") {
      auto f = s.frame(r.first + frames);
      EXPECT_EQ(ts, f.offset);
      EXPECT_EQ(dur, f.duration.total);
      EXPECT_EQ(std::int64_t(e["args"]["frame"]), std::int64_t(r.first + frames + 1));
      frame_start = ts;
      frame_end = ts + dur;
      ++frames;
    } else {
      const std::string_view cat = e["cat"];
      EXPECT_TRUE(cat == "as" || cat == "rend" || cat == "net" || cat == "gc" || cat == "other") << cat;
      // The frame event has already moved `frames` on, so this is the same number from 1 as its
      // frame's: for the first frame's spans, 0 + 1. It also requires a frame's spans to come
      // after its event and before the next.
      EXPECT_EQ(std::int64_t(e["args"]["frame"]), std::int64_t(r.first + frames));
      ++spans;
      EXPECT_GE(ts, frame_start);
      EXPECT_LE(ts + dur, frame_end);  // contained, so it nests under its frame
    }
  }
  EXPECT_EQ(frames, r.count());
  std::size_t kept = 0;
  for (std::size_t k = r.first; k <= r.last; ++k) kept += s.activities().frame(k).size();
  // Makes sure there were spans to compare; 0 == 0 would pass below.
  EXPECT_GT(kept, 0u);
  EXPECT_EQ(spans, kept);
  EXPECT_EQ(names, 2u);  // the process and the track
  EXPECT_GT(counters, 0u);
}

TEST(Export, CsvHasARowPerFrameWithItsFigures) {
  FLMSession s("0");
  ingest::RecordParser parser;
  ingest::Record rec;
  // The second record has a null cpu and the third has neither cpu nor mem, to cover a figure that
  // is not reported. 5000000000 does not fit in 32 bits.
  const char* records[] = {
      R"({"id":0,"inst_id":0,"offset":0,"duration":{"total":16000,"as":9000,"rend":3000},"cpu":0.125,"mem":{"used":10}})",
      R"({"id":1,"inst_id":0,"offset":16000,"duration":{"total":17000,"gc":500},"cpu":null,"mem":{"total":5000000000}})",
      R"({"id":2,"inst_id":0,"offset":33000,"duration":{"total":15000}})"};
  for (const char* j : records) {
    ASSERT_TRUE(parser.parse(j, rec));
    s.receive_frame_data(rec);
  }
  auto rows = read_csv(Export::csv(s, FrameRange{0, 2}));
  ASSERT_EQ(rows.size(), 4u);
  const auto& head = rows[0];
  // Columns are looked up by their heading, so the checks do not depend on column order.
  auto col = [&](const std::string& name) {
    auto it = std::find(head.begin(), head.end(), name);
    EXPECT_NE(it, head.end()) << name;
    return std::size_t(it - head.begin());
  };
  // Equal widths let an index found in the heading be used in any row.
  for (auto& row : rows) ASSERT_EQ(row.size(), head.size());
  EXPECT_EQ(rows[1][col("frame")], "1");
  EXPECT_EQ(rows[1][col("as_us")], "9000");
  EXPECT_EQ(rows[1][col("rend_us")], "3000");
  EXPECT_EQ(rows[1][col("cpu_percent")], "12.5");
  EXPECT_EQ(rows[1][col("mem_used_kb")], "10");
  EXPECT_EQ(rows[2][col("offset_us")], "16000");
  EXPECT_EQ(rows[2][col("gc_us")], "500");
  EXPECT_EQ(rows[2][col("cpu_percent")], "");  // not reported
  EXPECT_EQ(rows[2][col("mem_total_kb")], "5000000000");
  EXPECT_EQ(rows[3][col("mem_total_kb")], "5000000000");  // carried into the frame without figures
  // No record gave this figure, and unlike cpu it reads 0 rather than empty.
  EXPECT_EQ(rows[3][col("mem_managed_used_kb")], "0");
}

// CPU load is a fraction with float noise: the CSV gives the percentage to a hundredth, without
// trailing zeros and with a dot whatever the locale.
TEST(Export, CsvRoundsTheCpuPercentage) {
  // `cpu` is pasted into the JSON as written, so the parser sees the exact digits. 0.99999 is
  // 99.999 %, which rounds to 100.00 and loses its zeros; 0.00001 is 0.001 % and becomes 0. A load
  // above 1 is not capped: 42.6164 gives 4261.64.
  struct Case {
    const char* cpu;
    const char* percent;
  } cases[] = {
      {"42.61639999999999", "4261.64"}, {"0.125", "12.5"}, {"0.3333333", "33.33"}, {"0.99999", "100"},
      {"0", "0"},                       {"0.00001", "0"},  {"1", "100"},           {"0.07", "7"},
  };
  FLMSession s("0");
  int id = 0;
  for (const Case& c : cases)
    add(s, R"({"id":)" + std::to_string(id++) + R"(,"inst_id":0,"offset":0,"duration":{"total":5},"cpu":)" + c.cpu + "}");
  auto rows = read_csv(Export::csv(s, FrameRange{0, s.frame_count() - 1}));
  ASSERT_EQ(rows.size(), 1 + std::size(cases));
  auto at = std::size_t(std::find(rows[0].begin(), rows[0].end(), "cpu_percent") - rows[0].begin());
  ASSERT_LT(at, rows[0].size());
  for (std::size_t k = 0; k < std::size(cases); ++k) EXPECT_EQ(rows[k + 1][at], cases[k].percent) << cases[k].cpu;
}

// Two stack ids of one call path, and two method ids of one name, read alike: the allocations
// under them are one entry of the bytes profile, as the ticks of one path are one entry.
TEST(Export, SpeedscopeMergesStacksThatReadAlike) {
  // Call stacks list the innermost method first, so [2,1] is draw called by main, while the
  // exported paths start at the outermost. Stack ids count from 1 through push_stack_maps: id 3 is
  // [2,3] and id 4 is main alone.
  FLMSession s("0");
  // Names 1 "main" and 3 "main" (two ids, one name), 2 "draw"; stacks 1 and 2 are one path,
  // stack 3 reads as they do through the second "main".
  add(s, R"({"id":0,"inst_id":0,"offset":0,"duration":{"total":5,"as":5},)"
         R"("push_stack_strings":["main","draw","main"],"push_stack_maps":[[2,1],[2,1],[2,3],[1]],)"
         R"("samples":[{"numticks":3,"callstack":[2,1]},{"numticks":4,"callstack":[2,3]}],)"
         R"("alloc":{"newObject":[{"type":"[class Point]","stackid":1,"size":32},)"
         R"({"type":"[class Point]","stackid":2,"size":16},{"type":"[class Point]","stackid":3,"size":8},)"
         R"({"type":"[class Point]","stackid":4,"size":64},{"type":"[class Rect]","stackid":2,"size":100}]}})");
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  std::string text = Export::speedscope(s, FrameRange{0, 0});
  ASSERT_EQ(parser.parse(text).get(doc), simdjson::SUCCESS) << text;
  using Paths = std::vector<std::pair<std::vector<std::string>, std::int64_t>>;
  EXPECT_EQ(paths_of(doc, 0), (Paths{{{"main", "draw"}, 7}}));
  Paths bytes = paths_of(doc, 1);
  // Sorted because the order of the entries is not part of what is checked; the expected list is
  // in sorted order, with "[" before "d".
  std::sort(bytes.begin(), bytes.end());
  // Stacks 1, 2 and 3 join for Point: 32 + 16 + 8 = 56. Rect on stack 2 stays apart, since the
  // type is the last name of the path.
  EXPECT_EQ(bytes, (Paths{{{"main", "[class Point]"}, 64},
                          {{"main", "draw", "[class Point]"}, 32 + 16 + 8},
                          {{"main", "draw", "[class Rect]"}, 100}}));
  std::int64_t end = doc["profiles"].at(1)["endValue"];
  EXPECT_EQ(end, 64 + 56 + 100);
}

// An id the player never named reads "method ID" in every export, as it does in the window.
TEST(Export, AnUnnamedMethodIdReadsAsInTheWindow) {
  FLMSession s("0");
  // The one name sent gets id 1; 9 appears in the stacks but no name was ever sent for it.
  add(s, R"({"id":0,"inst_id":0,"offset":0,"duration":{"total":5,"as":5},)"
         R"("push_stack_strings":["main"],"push_stack_maps":[[9,1]],)"
         R"("samples":[{"numticks":3,"callstack":[9,1]}],)"
         R"("alloc":{"newObject":[{"type":"[class Point]","stackid":1,"size":32}]}})");
  EXPECT_EQ(s.method_label(1), "main");
  EXPECT_EQ(s.method_label(9), "method 9");
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  std::string text = Export::speedscope(s, FrameRange{0, 0});
  ASSERT_EQ(parser.parse(text).get(doc), simdjson::SUCCESS) << text;
  using Paths = std::vector<std::pair<std::vector<std::string>, std::int64_t>>;
  // The label is used for ticks and for bytes alike, in the middle of a path as well as at its
  // end.
  EXPECT_EQ(paths_of(doc, 0), (Paths{{{"main", "method 9"}, 3}}));
  EXPECT_EQ(paths_of(doc, 1), (Paths{{{"main", "method 9", "[class Point]"}, 32}}));
}
