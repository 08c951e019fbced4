// Exports read back with a parser of their format: speedscope and Chrome trace as JSON, frames as CSV.
#include "store/Export.h"

#include <gtest/gtest.h>
#include <simdjson.h>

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

// RFC 4180 fields, quotes doubled inside quoted fields; rows end at LF (or CRLF).
std::vector<std::vector<std::string>> read_csv(const std::string& text) {
  std::vector<std::vector<std::string>> rows(1);
  std::string field;
  bool quoted = false, in_field = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') field += text[++i];
      else if (c == '"') quoted = false;
      else field += c;
    } else if (c == '"' && !in_field) {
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
  if (rows.back().empty()) rows.pop_back();
  return rows;
}

}  // namespace

TEST(Export, SpeedscopeHoldsEveryPathOnceWithItsTicks) {
  FLMSession s("0");
  fill(s, 120);
  s.end_connection();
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
    EXPECT_EQ(by_path.count(path), 0u) << "a path twice";
    by_path[path] = weight;
    sum += weight;
  }
  EXPECT_EQ(std::int64_t(ticks["endValue"]), sum);
  EXPECT_EQ(sum, s.sums(r).sample_ticks);
  // Each path's weight is its node's own ticks in the range's tree.
  store::CallTree t = store::CallTree::top_down(s, r);
  std::size_t checked = 0;
  std::vector<std::pair<store::CallTree::Index, std::vector<std::string>>> todo{{store::CallTree::ROOT, {}}};
  while (!todo.empty()) {
    auto [i, path] = todo.back();
    todo.pop_back();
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
  EXPECT_EQ(checked, by_path.size());

  // The allocated bytes: every allocation of the range, each stack ending in its type.
  simdjson::dom::element alloc = profiles.at(1);
  EXPECT_EQ(std::string_view(alloc["unit"]), "bytes");
  std::int64_t bytes = 0;
  for (auto v : simdjson::dom::array(alloc["weights"])) bytes += std::int64_t(v);
  EXPECT_EQ(bytes, s.sums(r).alloc_bytes);
  EXPECT_EQ(std::int64_t(alloc["endValue"]), bytes);
}

TEST(Export, ChromeTraceNestsCategoriesInsideTheirFrames) {
  FLMSession s("0");
  fill(s, 40);
  FrameRange r{0, 29};
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  std::string text = Export::chrome_trace(s, r);
  ASSERT_EQ(parser.parse(text).get(doc), simdjson::SUCCESS);
  EXPECT_EQ(std::string_view(doc["displayTimeUnit"]), "ms");
  std::size_t frames = 0, counters = 0, names = 0;
  std::int64_t frame_start = 0, frame_end = 0;
  for (auto e : simdjson::dom::array(doc["traceEvents"])) {
    std::string_view ph = e["ph"];
    if (ph == "M") {
      ++names;
      continue;
    }
    if (ph == "C") {
      ++counters;
      EXPECT_TRUE(e["args"]["total"].is_int64());
      continue;
    }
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
      EXPECT_EQ(std::string_view(e["cat"]), "category");
      EXPECT_GE(ts, frame_start);
      EXPECT_LE(ts + dur, frame_end);  // contained, so it nests under its frame
    }
  }
  EXPECT_EQ(frames, r.count());
  EXPECT_EQ(names, 2u);  // the process and the track
  EXPECT_GT(counters, 0u);
}

TEST(Export, CsvHasARowPerFrameWithItsFigures) {
  FLMSession s("0");
  ingest::RecordParser parser;
  ingest::Record rec;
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
  auto col = [&](const std::string& name) {
    auto it = std::find(head.begin(), head.end(), name);
    EXPECT_NE(it, head.end()) << name;
    return std::size_t(it - head.begin());
  };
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
  EXPECT_EQ(rows[3][col("mem_managed_used_kb")], "0");
}
