// lumora-dump --summary: a capture's figures for scripts, read back and checked against what the player sent.
#include <gtest/gtest.h>
#include <simdjson.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tests/tools/RunTool.h"
#include "tools/feed/Amf3Writer.h"
#include "tools/feed/StreamGenerator.h"

namespace {

// Recomputes a capture's summary figures independently and compares them with what the dump
// executable prints. StreamGenerator returns the bytes of a stream and fills a list of what each
// frame was given; write_capture() stores the bytes, run_dump() summarises them, and the tests
// parse the JSON and work out the same totals, percentiles and orderings from the list. A
// hand-written stream covers figures that have no data behind them, and a last test covers the
// exit statuses.
ToolRun run_dump(const std::string& args) { return run_tool(std::string(LUMORA_DUMP_EXE) + " " + args); }

// The process id keeps test processes running side by side apart, and the name keeps the captures
// of one process apart. The caller removes the file.
std::filesystem::path write_capture(const std::string& name, const std::vector<std::uint8_t>& bytes) {
  auto path =
      std::filesystem::temp_directory_path() / ("lumora_dump_summary_" + std::to_string(::getpid()) + "_" + name);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return path;
}

// Nearest rank over a list of values.
std::int64_t rank(std::vector<std::int64_t> v, int percent) {
  std::sort(v.begin(), v.end());
  // Rounds percent x size / 100 up to a rank counted from 1: 95 percent of 600 values is rank 570,
  // so index 569, and 50 percent of 3 values is rank 2. The list must not be empty.
  std::size_t at = (std::size_t(percent) * v.size() + 99) / 100;
  return v[std::max<std::size_t>(at, 1) - 1];
}

// simdjson types a number without a fraction as an integer, so a figure may arrive as 60 or as
// 60.0; both become the same double here.
double number(simdjson::dom::element e) {
  if (e.is_int64()) return double(std::int64_t(e));
  if (e.is_uint64()) return double(std::uint64_t(e));
  return double(e);
}

}  // namespace

TEST(DumpSummary, JsonHoldsTheRangesFiguresAsThePlayerSentThem) {
  feed::FeedProfile p;
  p.slow_every = 40;
  std::vector<feed::FrameExpectation> sent;
  // sent[n - 1] describes frame n, the numbering the tool uses for --frames and in its output.
  auto path = write_capture("slow.amf", feed::StreamGenerator::generate(p, 9, 900, &sent));
  struct Case {
    std::string frames;  // --frames, or all of them
    std::size_t first, last;
  };
  // The third range runs past the capture and must be clamped to frame 900; the last one is a
  // single frame, where all percentiles are the same value.
  for (const Case& c : {Case{"", 1, 900}, Case{"101-700", 101, 700}, Case{"850-2000", 850, 900}, Case{"7", 7, 7}}) {
    SCOPED_TRACE(c.frames);
    ToolRun r = run_dump("--summary --json " + (c.frames.empty() ? "" : "--frames " + c.frames + " ") + path.string());
    ASSERT_EQ(r.status, 0);
    simdjson::dom::parser parser;
    simdjson::dom::element d;
    ASSERT_EQ(parser.parse(r.out).get(d), simdjson::SUCCESS) << r.out;
    // What the player sent for those frames (numbered from 1 here as there).
    std::vector<std::int64_t> totals;
    std::int64_t as_us = 0, ticks = 0;
    std::size_t slow = 0;
    for (std::size_t n = c.first; n <= c.last; ++n) {
      const auto& f = sent[n - 1];
      totals.push_back(f.total);
      as_us += f.as_time;
      ticks += f.ticks;
      slow += f.slow != feed::SlowCause::NONE;
    }
    EXPECT_EQ(std::int64_t(d["frames"]), std::int64_t(totals.size()));
    EXPECT_EQ(std::int64_t(d["first"]), std::int64_t(c.first));
    EXPECT_EQ(std::int64_t(d["last"]), std::int64_t(c.last));
    EXPECT_EQ(number(d["target_fps"]), 60.0);  // 16667 us a frame, as the player set it
    std::int64_t sum = 0;
    for (auto t : totals) sum += t;
    // Frames divided by their summed time in microseconds, so long frames weigh by their length;
    // this is not the mean of the single frames' rates.
    EXPECT_NEAR(number(d["fps"]), double(totals.size()) * 1e6 / double(sum), 0.001);
    simdjson::dom::element ms = d["frame_ms"];
    EXPECT_DOUBLE_EQ(number(ms["p50"]), double(rank(totals, 50)) / 1000);
    EXPECT_DOUBLE_EQ(number(ms["p95"]), double(rank(totals, 95)) / 1000);
    EXPECT_DOUBLE_EQ(number(ms["p99"]), double(rank(totals, 99)) / 1000);
    EXPECT_DOUBLE_EQ(number(ms["max"]), double(*std::max_element(totals.begin(), totals.end())) / 1000);
    EXPECT_NEAR(number(ms["mean"]), double(sum) / double(totals.size()) / 1000, 0.001);
    // The slow frames, and only they, are over the budget.
    EXPECT_EQ(std::int64_t(d["over_budget"]), std::int64_t(slow));
    EXPECT_DOUBLE_EQ(number(d["category_ms"]["as"]), double(as_us) / 1000);
    for (const char* k : {"rend", "net", "gc", "other"}) EXPECT_GE(number(d["category_ms"][k]), 0) << k;
    double avg = number(d["mem_kb"]["avg_total"]), peak = number(d["mem_kb"]["peak_total"]);
    EXPECT_GT(avg, 0);
    EXPECT_LE(avg, peak);
    // The slowest frames, slowest first, the earlier frame on a tie.
    simdjson::dom::array slowest = d["slowest"];
    EXPECT_EQ(slowest.size(), std::min<std::size_t>(10, totals.size()));
    // Larger than any frame time, so the first entry passes the order check below whatever its
    // value.
    double before = 1e300;
    std::int64_t before_frame = 0;
    std::set<std::int64_t> listed;
    for (simdjson::dom::element s : slowest) {
      std::int64_t frame = s["frame"];
      double frame_ms = number(s["ms"]);
      ASSERT_GE(frame, std::int64_t(c.first));
      ASSERT_LE(frame, std::int64_t(c.last));
      EXPECT_DOUBLE_EQ(frame_ms, double(sent[std::size_t(frame) - 1].total) / 1000);
      // Equal times need a rising frame number, which also rules out the same frame listed twice
      // in a row.
      EXPECT_TRUE(frame_ms < before || (frame_ms == before && frame > before_frame));
      before = frame_ms;
      before_frame = frame;
      listed.insert(frame);
    }
    // The loop above left the time of the last listed frame in before, the smallest in the list,
    // so a slow frame left out of the list may equal it but not exceed it.
    for (std::size_t n = c.first; n <= c.last; ++n)
      if (!listed.count(std::int64_t(n)) && sent[n - 1].slow != feed::SlowCause::NONE) {
        EXPECT_LE(double(sent[n - 1].total) / 1000, before) << "frame " << n << " is slower than the listed ones";
      }
    // The functions with the most self ticks, most first; together no more than the range's ticks.
    simdjson::dom::array top = d["top_self"];
    EXPECT_LE(top.size(), 20u);
    std::int64_t listed_ticks = 0, last_ticks = INT64_MAX;
    std::set<std::string> names;
    for (simdjson::dom::element f : top) {
      std::int64_t t = f["ticks"];
      EXPECT_GT(t, 0);
      EXPECT_LE(t, last_ticks);
      last_ticks = t;
      listed_ticks += t;
      // insert() reports false for a name already seen, so ticks split over two entries of one
      // function fail here.
      EXPECT_TRUE(names.insert(std::string(std::string_view(f["name"]))).second);
    }
    // An upper bound and not an equality, since the list stops at 20 functions and the rest of the
    // ticks may belong to others.
    EXPECT_LE(listed_ticks, ticks);
    // A short range such as frame 7 alone may hold no ticks, and then an empty list is right.
    if (ticks > 0) {
      EXPECT_GT(top.size(), 0u);
    }
  }
  std::filesystem::remove(path);
}

TEST(DumpSummary, AStreamWithoutAFrameRateHasNoTargetAndNothingOverIt) {
  // Three frames of 20, 50 and 10 ms and nothing else: no frame rate, memory figures or samples.
  // Figures without data must come out as null, zero or an empty list, while the median is still
  // 20 ms and the slowest frame is number 2.
  feed::Amf3Writer w;
  const std::vector<std::string> time = {"name", "delta"};
  for (std::int64_t delta : {20000, 50000, 10000}) {
    w.begin_object(".time", time);
    w.write_string(".enter");
    w.write_int(delta);
  }
  auto path = write_capture("norate.amf", w.bytes());
  ToolRun r = run_dump("--summary --json " + path.string());
  ASSERT_EQ(r.status, 0);
  simdjson::dom::parser parser;
  simdjson::dom::element d;
  ASSERT_EQ(parser.parse(r.out).get(d), simdjson::SUCCESS) << r.out;
  EXPECT_TRUE(d["target_fps"].is_null());
  EXPECT_EQ(std::int64_t(d["over_budget"]), 0);
  EXPECT_EQ(std::int64_t(d["frames"]), 3);
  EXPECT_DOUBLE_EQ(number(d["frame_ms"]["p50"]), 20.0);
  EXPECT_DOUBLE_EQ(number(d["frame_ms"]["max"]), 50.0);
  EXPECT_EQ(std::int64_t(d["slowest"].at(0)["frame"]), 2);
  EXPECT_TRUE(d["mem_kb"]["avg_total"].is_null());
  EXPECT_EQ(simdjson::dom::array(d["top_self"]).size(), 0u);
  // For a person: the same figures as lines of text.
  ToolRun text = run_dump("--summary " + path.string());
  ASSERT_EQ(text.status, 0);
  EXPECT_NE(text.out.find("target        --"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("max 50.0"), std::string::npos) << text.out;
  std::filesystem::remove(path);
}

TEST(DumpSummary, BadArgumentsEndWithStatusTwo) {
  auto path = write_capture("args.amf", feed::StreamGenerator::generate(feed::FeedProfile(), 1, 10));
  const std::string file = path.string();
  // In turn: a format without its mode, no capture, two captures, two modes, a reversed range, and
  // a capture together with listening.
  const std::vector<std::string> bad = {"--json " + file,          "--summary",
                                        "--summary " + file + " " + file, "--summary --csv " + file,
                                        "--summary --frames 5-2 " + file, "--summary --listen " + file};
  for (const std::string& args : bad)
    EXPECT_EQ(run_dump(args).status, 2) << args;
  // A well-formed range that meets none of the 10 frames ends with 1, unlike a malformed one; a
  // capture that cannot be opened counts as a bad argument.
  EXPECT_EQ(run_dump("--summary --frames 11-12 " + file).status, 1);  // past the last frame
  EXPECT_EQ(run_dump("--summary /nonexistent/capture.amf").status, 2);
  std::filesystem::remove(path);
}
